// The update engine's state and its step threads: set-up for a run (the
// temporary update folder, the installed documents, the HTTP downloader),
// one thread per step, the stop, and the engine's messages, records, log
// lines and telemetry reports to the dialog. The steps themselves are in
// update_version_check.cpp, update_file_lists.cpp, update_download.cpp,
// update_install.cpp and update_self.cpp; the file routines they share in
// update_file_ops.cpp.
//
// Errors: initNet fails, after "客户端损坏，请修复!" and message 2061, when the
// installed platform list or update configuration cannot be read or the HTTP
// downloader cannot start.
#include "launcher/update_engine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "launcher/launcher_log.h"
#include "launcher/paths.h"
#include "launcher/update_file.h"
#include "launcher/url_download.h"

namespace vornw::launcher {

UpdateEngineSettings UpdateEngineSettings::from_environment() {
  UpdateEngineSettings settings;
  settings.rule = FetchRule::from_environment();
  settings.apply_rule();
  return settings;
}

void UpdateEngineSettings::apply_rule() {
  http.low_speed = rule.low_speed;
  http.max_line = rule.max_line;
  http.max_lines = rule.max_lines;
  ftp.low_speed = rule.low_speed;
  ftp.first_byte_timeout = rule.first_byte;
  ftp.reply_timeout = rule.reply_deadline;
  ftp.max_line = rule.max_line;
  ftp.max_lines = rule.max_lines;
  system.low_speed = rule.low_speed;
  system.header_timeout = rule.reply_deadline;
  system.max_line = rule.max_line;
  system.max_lines = rule.max_lines;
}

UpdateEngine::UpdateEngine(DialogSender send, LauncherEventReporter report, UpdateEngineSettings settings)
    : InetDownload(settings.http),
      ftp_download(settings.ftp),
      settings_(std::move(settings)),
      send_(std::move(send)),
      report_(std::move(report)) {}

void UpdateEngine::SetLog(int /*level*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;  // nothing is logged when formatting fails
  }
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  LogPrintf("%s", text.c_str());
}

std::intptr_t UpdateEngine::Send(unsigned message) { return send_ ? send_(message, 0, 0) : 0; }

void UpdateEngine::Post(unsigned message) {
  if (post) {
    post(message);
  } else {
    Send(message);
  }
}

void UpdateEngine::ReportEvent(int event_id) {
  const bool sent = report_ ? report_(event_id) : false;
  if (event_id == kEventLauncherUpdateErr) {
    LogPrintf("%s", sent ? "ePointLauncherUpdateErr DataUp success." : "ePointLauncherUpdateErr DataUp failed.");
  } else {
    LogPrintf("%s", sent ? "ePointLaucherStartDownload DataUp success." : "ePointLaucherStartDownload DataUp failed.");
  }
}


UpdateEngine::~UpdateEngine() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool UpdateEngine::initNet(bool install_patch, bool full, std::function<void(const char*)> info_output,
                           std::function<void(float)> single_progress, std::function<void(float)> total_progress,
                           const _tstringA& configuration_root, const _tstringA& program_folder) {
  initialized = false;
  if (!info_output) SetLog(1, "%s", "warnning:InfoOutputFunCallback is NULL");
  if (!single_progress) SetLog(1, "%s", "Warnning:m_SingleProgressFunc is NULL");
  if (!total_progress) SetLog(1, "%s", "Warnning:m_TotalProgressFunc is NULL");
  InfoOutputFunCallback = std::move(info_output);
  m_SingleProgressFunc = std::move(single_progress);
  m_TotalProgressFunc = std::move(total_progress);
  config_root = configuration_root;
  temp_folder = program_folder + "Patch\\Temp\\";
  program_root = program_folder;
  full_download = full;
  if (!install_patch) {
    // The files a killed install was writing are named in its download
    // list, which the clean-up removes.
    FileList interrupted;
    if (ParseDownloadList(temp_folder + "TmpDownloadList.xml", interrupted)) {
      for (const auto& entry : interrupted) interrupted_install_files[PlainName(entry.FileName)] = entry;
    }
    CleanFolder(temp_folder);
  }
  config_root_bytes = configuration_root;
  bool ok = InitBasic();
  if (ok && !install_patch) RemoveStaleTemporaries(program_folder, WrittenFolders());
  if (ok) {
    SetLog(1, "%s", "initNet:Begin");
    ok = InetDownload.Init();
    if (!ok) SetLog(1, "%s", "initNet::InetDownload.Init() function failed");
  }
  if (!ok) {
    SetLog(1, "%s", "客户端损坏，请修复!");
    Send(WM_ENGINE_INIT_FAILED);
    return false;
  }
  SetLog(1, "%s", "initNet:Succeed!");
  initialized = true;
  return true;
}

std::vector<_tstringA> UpdateEngine::WrittenFolders() const {
  std::vector<_tstringA> folders = {program_root,
                                    program_root + "Config\\",
                                    program_root + "Backup\\",
                                    temp_folder,
                                    config_root,
                                    config_root + "Config\\",
                                    config_root + "LauncherCfg\\"};
  const auto folder_of = [](const _tstringA& path) {
    const auto cut = std::max(path.ReverseFind('\\'), path.ReverseFind('/'));
    return cut < 0 ? _tstringA() : _tstringA(path.Left(static_cast<std::size_t>(cut) + 1));
  };
  for (const FileListMap* list : {&installed_platform_files, &interrupted_install_files}) {
    for (const auto& [key, entry] : *list) {
      _tstringA n = PlainName(StripFileNameMark(key));
      _tstringA lowered = n.Left(9);
      lowered.MakeLower();
      if (lowered == "vorn.net\\") n = n.substr(9);
      if (NameStaysInside(n)) folders.push_back(program_root + folder_of(n));
    }
  }
  for (const auto& [key, entry] : installed_launcher_files) {
    const _tstringA n = PlainName(StripFileNameMark(key));
    if (n.size() >= 8 && NameStaysInside(n.substr(7))) folders.push_back(config_root + folder_of(n.substr(7)));
  }
  return folders;
}

bool UpdateEngine::InitBasic() {
  // The self-update records its list under LauncherCfg/; reading Config/
  // only would find launcher.exe changed at every start.
  _tstringA launcher_list = config_root + "LauncherCfg\\LauncherFileList.xml";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(NativePath(launcher_list), ec)) {
    launcher_list = config_root + "Config\\LauncherFileList.xml";
  }
  if (!ParseFileList(launcher_list, installed_launcher_files)) {
    LogPrintf("ParseUpdateCfg(\"%s\") function return false, update modual initBasic() failed!", launcher_list.c_str());
  }
  if (!ParseFileList(config_root + "Config\\PlatformFileList.xml", installed_platform_files)) {
    LogPrintf("%s", "ParseUpdateCfg(\"Config\\PlatformFileList.xml\") function return false, update modual InitBasic() failed!");
    return false;
  }
  const _tstringA cfg = config_root + "Config\\UpdateCfg.xml";
  if (!ParseUpdateCfg(cfg, local_client_version, local_inner_version, netcom_urls, telecom_urls, domain_form, false)) {
    LogPrintf("ParseUpdateCfg(\"%s\") function return false, update modual InitBasic() failed!", cfg.c_str());
    return false;
  }
  return true;
}

void UpdateEngine::StopEngine() {
  if (stopped.exchange(true)) return;
  InetDownload.Close();
  ftp_download.Stop();
  if (!downloading && !installing) {
    Post(WM_ENGINE_STOPPED);
  }
}

void UpdateEngine::start(void (UpdateEngine::*step)()) {
  std::lock_guard lock(threads_mutex_);
  ++running_steps_;
  threads_.emplace_back([this, step] {
    (this->*step)();
    std::lock_guard done(threads_mutex_);
    --running_steps_;
    steps_done_.notify_all();
  });
}

bool UpdateEngine::WaitForSteps(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mutex_);
  return steps_done_.wait_for(lock, limit, [&] { return running_steps_ == 0; });
}

void UpdateEngine::StartVersionConfigDownload() { start(&UpdateEngine::DownloadVersionConfig); }
void UpdateEngine::StartLauncherListDownload() { start(&UpdateEngine::DownloadLauncherFileList); }
void UpdateEngine::StartLauncherUpdateOrNext() {
  if (pending_launcher_files.empty()) {
    Send(WM_DOWNLOAD_PLATFORM_LIST);
    return;
  }
  start(&UpdateEngine::DownloadLauncherFiles);
}
void UpdateEngine::StartSelfUpdate() { start(&UpdateEngine::InstallLauncherFiles); }
void UpdateEngine::StartPlatformListDownload() { start(&UpdateEngine::DownloadPlatformFileList); }
void UpdateEngine::StartPlatformDifference() { start(&UpdateEngine::BuildPlatformDownloadList); }
void UpdateEngine::StartInstall() { start(&UpdateEngine::InstallPlatformUpdate); }
void UpdateEngine::StartFileDownload() { start(&UpdateEngine::DownloadUpdateFiles); }
void UpdateEngine::StartTempCleanup() { start(&UpdateEngine::_kCleanTempFile); }

void UpdateEngine::BeginVersionCheck() {
  start(&UpdateEngine::wait_and_ask_for_version);
}

void UpdateEngine::send_record(std::uint32_t code, const std::string& name, std::uint32_t index, std::uint32_t count,
                               std::uint32_t already_valid, std::uint32_t speed, std::int32_t size) {
  FileDownloadRecord record{};
  const std::size_t n = std::min(name.size(), sizeof(record.file_name) - 1);
  std::memcpy(record.file_name, name.data(), n);
  record.index = index;
  record.count = count;
  record.already_valid = already_valid;
  record.speed = speed;
  record.size = size;
  CopyDataStruct data{code, sizeof(record), &record};
  if (send_) send_(WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&data));
}

}  // namespace vornw::launcher
