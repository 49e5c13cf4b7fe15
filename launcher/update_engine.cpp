#include "launcher/update_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <filesystem>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "platform/atomic_file.h"
#include "launcher/launcher_log.h"
#include "launcher/download_paths.h"
#include "launcher/md5.h"
#include "launcher/paths.h"
#include "launcher/update_file.h"
#include "launcher/url_download.h"
#include "platform/message_box.h"

namespace vornw::launcher {
namespace {

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal texts compared as numbers of any length: leading zeros aside, the
// longer one is the larger, and equal lengths compare digit by digit.
int compare_decimal(const std::string& a, const std::string& b) {
  const auto trim = [](const std::string& s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string::npos ? std::string() : s.substr(first);
  };
  const std::string x = trim(a), y = trim(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

}  // namespace

_tstringA VersionedListUrl(const _tstringA& url, const _tstringA& version) {
  if (version.empty() || version == "0") return url;
  const auto dot = url.ReverseFind('.');
  _tstringA out = dot < 0 ? url : _tstringA(url.Left(static_cast<std::size_t>(dot)));
  out += "_";
  out += version;
  out += ".xml";
  return out;
}

bool InnerVersionBefore(const std::string& local, const std::string& server) {
  if (all_digits(local) && all_digits(server)) return compare_decimal(local, server) < 0;
  return local.compare(server) < 0;
}

_tstringA MaskUrlPassword(const _tstringA& url) {
  if (!url.starts_with("ftp://")) return url;
  const std::size_t start = 6;
  const std::size_t slash = url.find('/', start);
  const std::size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return _tstringA(url.substr(0, colon + 1) + "***" + url.substr(at));
}

bool NameStaysInside(const std::string& name) {
  if (name.empty() || name.front() == '\\' || name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return depth > 0;
}

bool CheckFileMd5(const _tstringA& path, const _tstringA& expected) {
  // An empty file (or one that unpacks to nothing) has a digest too.
  static const char* const kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  if (expected == kEmptyMd5) {
    std::error_code ec;
    const auto native = NativePath(path);
    if (!std::filesystem::is_regular_file(native, ec)) return false;
    if (!IsCompressedName(path)) return std::filesystem::file_size(native, ec) == 0 && !ec;
    const auto unpacked = ReadUpdateFile(path);
    return unpacked.has_value() && unpacked->empty();
  }
  return VerifyFileMd5(path, expected);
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

void UpdateEngine::GetLauncherUpdateTotals(std::uint32_t& count, std::uint32_t& total) const {
  count = static_cast<std::uint32_t>(pending_launcher_files.size());
  total = total_bytes;
}

void UpdateEngine::CompareLauncherFileList() {
  total_bytes = 0;
  pending_launcher_files.clear();
  const _tstringA path = temp_folder + "LauncherFileList.xml";
  std::error_code ec;
  if (!std::filesystem::exists(NativePath(path), ec)) {
    Send(WM_LAUNCHER_LIST_COMPARED);
    return;
  }
  FileList server;
  if (!ParseFileListInOrder(path, server)) {
    Send(WM_LAUNCHER_LIST_PARSE_ERROR);
    return;
  }
  for (auto& entry : server) {
    const auto installed = installed_launcher_files.find(entry.FileName);
    if (installed != installed_launcher_files.end() && installed->second.MD5 == entry.MD5) continue;
    total_bytes += static_cast<std::uint32_t>(entry.Size);
    pending_launcher_files.push_back(std::move(entry));
  }
  Send(WM_LAUNCHER_LIST_COMPARED);
}

void UpdateEngine::BuildPlatformDownloadList() {
  TiXmlDocument server;
  const bool loaded = LoadXmlFile(server, temp_folder + "PlatformFileList.xml");
  TiXmlElement* root = loaded ? server.FirstChildElement("Root") : nullptr;
  if (root == nullptr) {
    // Nothing can be compared: the update ends as when the list is missing.
    if (!loaded) ReportEvent(kEventLauncherUpdateErr);
    SetLog(1, "%s", "解析下载的PlatformFileList.xml错误");
    Send(WM_PLATFORM_LIST_DOWNLOAD_ERROR);
    return;
  }
  const auto attribute = [](const TiXmlElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return std::string(value == nullptr ? "" : value);
  };
  const TiXmlElement* compress = root->FirstChildElement("Compress");
  compressed = compress != nullptr && compress->Attribute("Value") != nullptr &&
               ReadDecimal(compress->Attribute("Value")) == 1;

  platform_download_list.clear();
  for (const TiXmlElement* file = root->FirstChildElement("File"); file != nullptr;
       file = file->NextSiblingElement("File")) {
    FileListEntry entry;
    entry.FileName = attribute(file, "FileName");
    entry.MD5 = attribute(file, "MD5");
    entry.Size = ReadDecimal(file->Attribute("Size"));
    if (!full_download) {
      const auto installed = installed_platform_files.find(entry.FileName);
      if (installed != installed_platform_files.end() && installed->second.MD5 == entry.MD5) continue;
    }
    if (compressed) entry.FileName += ".gz";
    platform_download_list.push_back(std::move(entry));
  }

  bytes_done = 0;
  total_bytes = 0;
  listed_download_entries.clear();
  TiXmlDocument list;
  auto* list_root = new TiXmlElement("Root");
  list.LinkEndChild(list_root);
  const auto value_child = [&](const char* name, const std::string& value) {
    auto* element = new TiXmlElement(name);
    element->SetAttribute("Value", value.c_str());
    list_root->LinkEndChild(element);
  };
  value_child("UpdateUrl", update_url);
  value_child("WndName", config_root_bytes);
  value_child("LogTime", "");
  for (const auto& entry : platform_download_list) {
    std::string name = entry.FileName;
    const bool marked = !name.empty() && name.front() == '#';
    if (marked) name.erase(0, 1);
    if (name.starts_with("..\\")) name.erase(0, 3);
    if (marked) name.insert(0, "#");
    auto* file = new TiXmlElement("File");
    file->SetAttribute("FileName", name.c_str());
    file->SetAttribute("MD5", entry.MD5.c_str());
    file->SetAttribute("Size", entry.Size);
    list_root->LinkEndChild(file);
    total_bytes += static_cast<std::uint32_t>(entry.Size);
    listed_download_entries.push_back(FileListEntry{name, entry.MD5, entry.Size, true});
  }
  TiXmlPrinter printer;
  list.Accept(&printer);
  (void)vornw::platform::write_file_atomic(NativePath(temp_folder + "TmpDownloadList.xml"), printer.Str());
  file_count = static_cast<std::uint32_t>(platform_download_list.size());
  ReportPlatformDownloadTotals();
  Send(WM_DOWNLOAD_FILES);
}

void UpdateEngine::ReportPlatformDownloadTotals() {
  SetLog(0, "需要更新的Client文件个数:%d 总大小:%u,比对服务器(%s)", static_cast<int>(file_count), total_bytes,
         update_url.c_str());
  ReportEvent(file_count == 0 ? kEventLauncherUpdateEnd : kEventLauncherStartDownload);
  Send(WM_PLATFORM_TOTALS);
}

bool UpdateEngine::CompareVersions(bool& parse_failed) {
  std::vector<_tstringA> netcom, telecom;
  bool domain = false;
  parse_failed = !ParseUpdateCfg(temp_folder + "UpdateCfg.xml", server_client_version, server_inner_version, netcom,
                                 telecom, domain, true);
  SetLog(0, "本地版本：%s,%s,服务器上版本：%s,%s", local_client_version.c_str(), local_inner_version.c_str(),
         server_client_version.c_str(), server_inner_version.c_str());
  return InnerVersionBefore(local_inner_version, server_inner_version);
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
    CleanFolder(temp_folder);
    RemoveStaleTemporaries(program_folder);
  }
  config_root_bytes = configuration_root;
  bool ok = InitBasic();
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

namespace {

// The engine whose fetch runs on this thread, for the downloaders' progress.
thread_local UpdateEngine* t_progress_engine = nullptr;

void ReportFetchProgress(std::uint32_t total, std::uint32_t downloaded) {
  UpdateEngine* engine = t_progress_engine;
  if (engine == nullptr || total == 0) return;
  if (engine->m_SingleProgressFunc) engine->m_SingleProgressFunc(static_cast<float>(downloaded) / static_cast<float>(total));
  if (engine->m_TotalProgressFunc && engine->total_bytes != 0) {
    engine->m_TotalProgressFunc(static_cast<float>(engine->bytes_done + downloaded) /
                                static_cast<float>(engine->total_bytes));
  }
}

// Routes the downloaders' progress to the engine's callbacks while it lives.
class FetchProgressScope {
 public:
  FetchProgressScope(UpdateEngine& engine, bool active) : active_(active) {
    if (!active_) return;
    t_progress_engine = &engine;
    engine.InetDownload.SetProgressCallback(&ReportFetchProgress);
    engine.ftp_download.SetProgressCallback(&ReportFetchProgress);
  }
  ~FetchProgressScope() {
    if (!active_) return;
    t_progress_engine = nullptr;
  }

 private:
  bool active_;
};

}  // namespace

std::optional<std::uint32_t> UpdateEngine::FetchFile(const _tstringA& url, const _tstringA& ftp_port,
                                                      const _tstringA& ftp_user, const _tstringA& ftp_password,
                                                      const _tstringA& local_path, bool progress) {
  _tstringA local = local_path;
  if (local.empty()) {
    const auto slash = url.ReverseFind('/');
    local = temp_folder + (slash < 0 ? url : _tstringA(url.substr(static_cast<std::size_t>(slash) + 1)));
  }
  if (progress && m_SingleProgressFunc) m_SingleProgressFunc(0.0f);
  const FetchProgressScope scope(*this, progress && (m_SingleProgressFunc || m_TotalProgressFunc));
  std::uint32_t bytes = 0;
  bool ok = false;
  if (url.starts_with("ftp://")) {
    SetLog(1, "ftp download:%s", MaskUrlPassword(url).c_str());
    ftp_download.user = ftp_user;
    ftp_download.password = ftp_password;
    ftp_download.port = static_cast<std::uint16_t>(ftp_port.ToInt());
    ok = ftp_download.Download(url.c_str(), local.c_str(), &bytes) == 0;
  } else {
    const std::uint32_t result = InetDownload.Download(url.c_str(), local.c_str(), &bytes);
    ok = result == 0 || result == 1;
  }
  if (!ok) {
    if (progress) SetLog(1, "%s", "DOWNLOADED_ERROR");
    return std::nullopt;
  }
  if (progress && m_SingleProgressFunc) m_SingleProgressFunc(1.0f);
  return bytes;
}

std::uint32_t UpdateEngine::DownloadFile(const _tstringA& url, const _tstringA& ftp_port, const _tstringA& ftp_user,
                                         const _tstringA& ftp_password, const _tstringA& local_path, bool progress) {
  return FetchFile(url, ftp_port, ftp_user, ftp_password, local_path, progress).value_or(0);
}

void UpdateEngine::ChooseUpdateServer(int provider) {
  if (!initialized) return;
  const auto& list = provider == 1 ? telecom_urls : netcom_urls;
  SetLog(1, "%s", provider == 1 ? "Telecom Autopatch" : "Netcom Autopatch");
  update_url = list.empty() ? _tstringA() : list.front();
  BeginVersionCheck();
}

void UpdateEngine::wait_and_ask_for_version() {
  std::this_thread::sleep_for(settings_.version_check_delay);
  Send(WM_DOWNLOAD_VERSION_INFO);
}

namespace {
constexpr const char* kConfigServerPath = "\\xclient_unpack\\Vorn.net\\Config\\UpdateCfg.xml";
}

void UpdateEngine::DownloadVersionConfig() {
  const _tstringA target = temp_folder + "UpdateCfg.xml";
  const auto base_at = [&](std::size_t i) {
    if (!domain_form) return update_url;
    return i < telecom_urls.size() ? telecom_urls[i] : _tstringA();
  };
  const auto fetch = [&](const _tstringA& url) { return FetchFile(url, "", "", "", target, false).has_value(); };
  const auto announce = [&](const _tstringA& message) {
    ReportEvent(kEventLauncherStartDownload);
    LogPrintf("%s", message.c_str());
  };

  for (int i = 0; i < 2; ++i) {
    const _tstringA remote = base_at(static_cast<std::size_t>(i)) + kConfigServerPath;
    config_step_version = _tstringA(local_inner_version.ToInt());
    _tstringA message;
    message.Format(1, "[%d]开始下载拉力网热更版本配置文件：", i);
    announce(message + remote);
    if (fetch(remote)) {
      SetLog(1, "%s", (remote + ":回源下载成功").c_str());
      Send(WM_DOWNLOAD_VERSION_OK);
      return;
    }
    if (i == 1) {
      message.Format(1, "[%d]回源下载失败：", 1);
      LogPrintf("%s", (message + remote).c_str());
    }
  }

  for (std::size_t k = 0;; ++k) {
    const _tstringA remote = base_at(k) + kConfigServerPath;
    const _tstringA folder = remote.Left(static_cast<std::size_t>(std::max<std::ptrdiff_t>(remote.ReverseFind('\\'), 0)));
    const _tstringA stem = remote.Left(static_cast<std::size_t>(std::max<std::ptrdiff_t>(remote.ReverseFind('.'), 0)));
    int n = local_inner_version.ToInt();
    const int first = n;
    int attempts = 0;
    bool arrived = false;
    bool capped = false;
    while (true) {
      config_step_version = _tstringA(n);
      _tstringA candidate = stem;
      if (n != 0) {
        candidate += "_";
        candidate += _tstringA(n);
      }
      candidate += ".xml";
      announce(_tstringA("开始递增模式下载:") + candidate);
      arrived = fetch(candidate);
      ++n;
      ++attempts;
      if (!arrived) break;
      if (attempts >= settings_.max_config_chain) {
        capped = true;
        break;
      }
    }
    if (capped || attempts > 1) {
      const int v = capped ? config_step_version.ToInt() : config_step_version.ToInt() - 1;
      if (capped) SetLog(1, "递增模式下载达到上限%d个配置文件", settings_.max_config_chain);
      config_step_version = _tstringA(v);
      _tstringA line;
      line.Format(2, "\\UpdateCfg_%d.xml下载成功，当前版本%d", v, v);
      LogPrintf("%s", (folder + line).c_str());
      LogPrintf("Inner version:%d", v);
      Send(WM_DOWNLOAD_VERSION_OK);
      return;
    }
    _tstringA line;
    line.Format(2, "\\UpdateCfg_%d.xml下载失败(递增模式)，当前版本%d", first, first);
    LogPrintf("%s", line.c_str());
    if (domain_form && k == 0) {
      line.Format(3, "\\UpdateCfg_%d.xml第%d次下载失败(递增模式)，当前版本%d", first, 1, first);
      LogPrintf("%s", (folder + line).c_str());
      continue;
    }
    ReportEvent(kEventLauncherUpdateErr);
    if (domain_form) {
      line.Format(3, "\\UpdateCfg_%d.xml第%d次下载失败(递增模式)，当前版本%d", first, 2, first);
    } else {
      line.Format(2, "\\UpdateCfg_%d.xml下载失败，当前版本%d", first, first);
    }
    LogPrintf("%s", (folder + line).c_str());
    LogPrintf("%s", "停止下载");
    Send(WM_DOWNLOAD_VERSION_ERROR);
    return;
  }
}

void UpdateEngine::DownloadPlatformFileList() {
  LogPrintf("%s", "Start to download PlatformFileList.xml");
  const _tstringA local = temp_folder + "PlatformFileList.xml";
  const int attempts = domain_form ? 3 : 1;
  for (int k = 1; k <= attempts; ++k) {
    _tstringA base = update_url;
    if (domain_form) base = static_cast<std::size_t>(k) <= telecom_urls.size() ? telecom_urls[k - 1] : _tstringA();
    const _tstringA url = VersionedListUrl(base + kPlatformListServerPath, server_inner_version);
    _tstringA line;
    ReportEvent(kEventLauncherStartDownload);
    if (FetchFile(url, "", "", "", local, false)) {
      line.Format(1, "第%d次下载成功", k);
      LogPrintf("%s", (url + line).c_str());
      Send(WM_PLATFORM_LIST_DOWNLOAD_OK);
      return;
    }
    ReportEvent(kEventLauncherStartDownload);
    if (URLDownloadToFileA(nullptr, url.c_str(), local.c_str(), 0, nullptr) == S_OK) {
      line.Format(1, "第%d次下载成功(URLDownload)", k);
      LogPrintf("%s", (url + line).c_str());
      Send(WM_PLATFORM_LIST_DOWNLOAD_OK);
      return;
    }
    if (!domain_form) {
      LogPrintf("%s", (url + "下载失败(旧配置模式，只尝试一次下载)").c_str());
      ReportEvent(kEventLauncherUpdateErr);
      Send(WM_PLATFORM_LIST_DOWNLOAD_ERROR);
      return;
    }
    if (k == 3) ReportEvent(kEventLauncherUpdateErr);
    line.Format(1, "第%d次下载失败", k);
    LogPrintf("%s", (url + line).c_str());
    if (k == 3) {
      LogPrintf("%s", "所有下载方式都失败，停止下载");
      Send(WM_PLATFORM_LIST_DOWNLOAD_ERROR);
      return;
    }
  }
}

void UpdateEngine::DownloadLauncherFileList() {
  const _tstringA url = VersionedListUrl(update_url + kLauncherListServerPath, config_step_version);
  (void)FetchFile(url, "", "", "", temp_folder + "LauncherFileList.xml", true);
  Send(WM_LAUNCHER_LIST_DOWNLOAD_OK);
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

namespace {
void remove_file(const _tstringA& path) {
  std::error_code ec;
  std::filesystem::remove(NativePath(path), ec);
}
}  // namespace

void UpdateEngine::DownloadUpdateFiles() {
  downloading = true;
  bytes_done = 0;
  FileList work = listed_download_entries;
  const auto stop_now = [&] {
    downloading = false;
    Post(WM_ENGINE_STOPPED);
  };
  for (int pass = 1; !work.empty(); ++pass) {
    FileList failed;
    const auto count = static_cast<std::uint32_t>(work.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      if (stopped) return stop_now();
      const FileListEntry& e = work[i];
      const _tstringA name = StripFileNameMark(e.FileName);
      const bool inside = NameStaysInside(name);
      for (int j = 0; j < 3; ++j) {
        _tstringA base = update_url;
        if (domain_form) base = static_cast<std::size_t>(j) < telecom_urls.size() ? telecom_urls[j] : _tstringA();
        const _tstringA url = base + "\\xclient_unpack\\" + name;
        const auto slash = url.ReverseFind('\\');
        const _tstringA md5_url = url.Left(static_cast<std::size_t>(slash + 1)) + e.MD5;
        const _tstringA local = temp_folder + name;
        const auto gz = local.find(".gz");
        const _tstringA check = gz == std::string::npos ? local : _tstringA(local.substr(0, gz));
        if (j == 0) send_record(WM_FILE_DOWNLOAD_START, name, i, count, 0, 0, 0);
        LogPrintf("开始下载文件：%s", MaskUrlPassword(url).c_str());
        if (!inside) {
          // A name that would land outside the temporary folder is never fetched.
          send_record(WM_FILE_DOWNLOAD_ERROR, name, i, count, 0, 1, 0);
          LogPrintf("%s", (url + " 文件名不在临时目录内").c_str());
          failed.push_back(e);
          break;
        }
        if (CheckFileMd5(check, e.MD5)) {
          bytes_done += static_cast<std::uint32_t>(e.Size);
          send_record(WM_FILE_DOWNLOAD_END, name, i, count, 1, 1, e.Size);
          break;
        }
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::uint32_t> bytes;
        std::error_code ec;
        if (std::filesystem::is_regular_file(NativePath(local), ec)) bytes = 1;
        if (!bytes) {
          ReportEvent(kEventLauncherStartDownload);
          bytes = FetchFile(md5_url, "", "", "", local, true);
        }
        if (!bytes) {
          ReportEvent(kEventLauncherStartDownload);
          if (URLDownloadToFileA(nullptr, md5_url.c_str(), local.c_str(), 0, nullptr) == S_OK) bytes = 0;
        }
        if (!bytes) {
          ReportEvent(kEventLauncherStartDownload);
          bytes = FetchFile(url, "", "", "", local, true);
        }
        if (!bytes) {
          send_record(WM_FILE_DOWNLOAD_ERROR, name, i, count, 0, 1, 0);
          if (!domain_form) {
            // Passed over, it would count as in place: it goes to the next pass.
            failed.push_back(e);
            break;
          }
          if (j < 2) continue;
          failed.push_back(e);
          ReportEvent(kEventLauncherUpdateErr);
          _tstringA line;
          line.Format(1, " 文件第%d次下载失败", 3);
          LogPrintf("%s", (url + line).c_str());
          break;
        }
        const auto ms = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        const auto speed = static_cast<std::uint32_t>(*bytes / static_cast<unsigned long long>(ms));
        if (!CheckFileMd5(local, e.MD5)) {
          send_record(WM_FILE_MD5_FAILED, name, i, count, 0, 1, 0);
          // Kept, the bad copy would be taken as fetched at every later try.
          remove_file(local);
          if (check != local) remove_file(check);
          failed.push_back(e);
          ReportEvent(kEventLauncherUpdateErr);
          LogPrintf("%s", (e.FileName + " MD5码检验失败").c_str());
          if (stopped) return stop_now();
          if (j < 2) continue;
          break;
        }
        send_record(WM_FILE_MD5_OK, name, i, count, 0, 1, 0);
        if (compressed && check != local) {
          remove_file(check);
          std::filesystem::rename(NativePath(local), NativePath(check), ec);
          if (ec) {
            ReportEvent(kEventLauncherUpdateErr);
            LogPrintf("%s", (_tstringA("重命名") + local + "为" + check + "失败").c_str());
          }
        }
        bytes_done += static_cast<std::uint32_t>(e.Size);
        send_record(WM_FILE_DOWNLOAD_END, name, i, count, 0, speed, e.Size);
        break;
      }
    }
    work = std::move(failed);
    if (work.empty()) break;
    if (domain_form) {
      ReportEvent(kEventLauncherUpdateErr);
      Send(WM_RUN_WITHOUT_UPDATE);
      return;
    }
    if (pass >= settings_.download_passes) {
      platform::show_message_box(_tstringA("错误提示").ToUtf8(), _tstringA("平台升级出现错误，错误码：3008！").ToUtf8());
      Send(WM_FILES_DOWNLOAD_FAILED);
      const bool sent = report_ ? report_(kEventLauncherUpdateErr) : false;
      LogPrintf("%s", sent ? "ePointLauncherUpdateErr DataUp success(错误码：3008)."
                           : "ePointLauncherUpdateErr DataUp failed(错误码：3008).");
      return;
    }
  }
  downloading = false;
  Send(WM_FILELIST_DOWNLOAD_OK);
}

namespace {

constexpr int kFileInUse = 32;

int system_code(int error) { return error == ETXTBSY || error == EBUSY ? kFileInUse : error; }

bool read_local_file(const _tstringA& path, std::string& bytes) {
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bytes.clear();
  char block[65536];
  while (ok) {
    const ssize_t n = ::read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

_tstringA md5_text(std::string_view bytes) {
  CMD5Checksum md5;
  md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return Md5ToHex(md5.Final());
}

// Writes the bytes over the target, moving a target in use aside; up to 10
// attempts. False after the tenth (errno holds the last failure's code).
bool write_target(const _tstringA& target, std::string_view bytes, std::chrono::milliseconds retry_delay) {
  EnsureFileFolder(target);
  int code = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    code = ReplaceFileWhole(target, bytes);
    if (code == 0) {
      LogPrintf("文件: %s 更新成功 ", target.c_str());
      LogPrintf("%s", "UncompressFile3495.");
      LogPrintf("%s", "UncompressFile3502.");
      return true;
    }
    LogPrintf("文件: %s 更新错误，错误代码：%u ", target.c_str(), static_cast<unsigned>(code));
    if (code == kFileInUse) {
      const _tstringA backup = target + _tstringA(std::to_string(static_cast<long long>(std::time(nullptr)))) + ".bak";
      LogPrintf("正在对原文件改名并重试。: %s -> %s", target.c_str(), backup.c_str());
      if (::rename(NativePath(target).c_str(), NativePath(backup).c_str()) != 0) {
        LogPrintf("重命名文件失败: %s -> %s", target.c_str(), backup.c_str());
      }
    }
    std::this_thread::sleep_for(retry_delay);
  }
  LogPrintf("UncompressFile3480.%s", target.c_str());
  errno = code;
  return false;
}

}  // namespace

bool IsReplaceTemporaryName(std::string_view name) {
  const std::size_t mark = name.rfind(".new-");
  if (mark == std::string_view::npos || mark == 0 || name.size() != mark + 5 + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark + 5), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void RemoveStaleTemporaries(const _tstringA& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The installing copy of this folder may be writing its own right now.
  const fs::path copy = NativePath(folder + "launcher.old.exe");
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    std::error_code link_error;
    if (fs::read_symlink(proc->path() / "exe", link_error) == copy) return;
  }
  ec.clear();
  fs::recursive_directory_iterator it(NativePath(folder), fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    if (!IsReplaceTemporaryName(path.filename().string())) continue;
    std::error_code removed;
    if (fs::remove(path, removed)) LogPrintf("DeleteFile:%s", path.string().c_str());
  }
}

int ReplaceFileWhole(const _tstringA& target, std::string_view bytes) {
  const std::string path = NativePath(target).string();
  mode_t mode = 0644;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = (st.st_mode & 07777) | S_IWUSR;
  if (bytes.starts_with("\x7f" "ELF") || bytes.starts_with("#!")) mode |= (mode & 0444) >> 2;
  std::string temp = path + ".new-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return system_code(errno);
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return system_code(error);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return system_code(errno);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return system_code(error);
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

bool UncompressFile(const _tstringA& target, const unsigned char* data, std::uint32_t length,
                    std::uint32_t unpacked_size, std::chrono::milliseconds retry_delay) {
  const auto unpacked = UnpackUpdateData(data, length, unpacked_size);
  if (!unpacked) {
    LogPrintf("%s", "UncompressFile3441.");
    LogPrintf("%s", "UncompressFile3444.");
    return false;
  }
  return write_target(target, *unpacked, retry_delay);
}

bool EnsureFileFolder(const _tstringA& path) {
  if (path.empty()) return false;
  CreateFolderPath(path);
  return true;
}

void CleanFolder(const _tstringA& folder) {
  const std::string native = NativePath(folder).string();
  if (DIR* dir = ::opendir(native.c_str())) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
      const _tstringA path = folder + "//" + name;
      const std::string p = NativePath(path).string();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        CleanFolder(path);
        continue;
      }
      // A link is removed itself; what it points to is never touched.
      if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
      if (path.find(".err") != std::string::npos || path.find(".log") != std::string::npos ||
          path.find("NewIncCfg.xml") != std::string::npos) {
        continue;
      }
      ::unlink(p.c_str());
      LogPrintf("DeleteFile:%s", path.c_str());
    }
  }
  ::rmdir(native.c_str());
  LogPrintf("RemoveDirectory:%s", folder.c_str());
}

bool UpdateEngine::InstallUnzipFile(FileList& entries) {
  bool result = true;
  for (const auto& entry : entries) {
    if (!entry.install) continue;
    // A marked name was downloaded under the name without its mark.
    _tstringA n = StripFileNameMark(entry.FileName);
    const bool packed = IsCompressedName(n);
    if (packed) n = PlainName(n);
    const _tstringA downloaded = temp_folder + n;
    _tstringA lowered = n.Left(9);
    lowered.MakeLower();
    const _tstringA target_name = lowered == "vorn.net\\" ? _tstringA(n.substr(9)) : n;
    const _tstringA target = temp_folder + "..\\..\\" + target_name;
    LogPrintf("download:%s, install:%s", downloaded.c_str(), target.c_str());
    std::string bytes;
    std::string content;
    bool ok = NameStaysInside(n) && NameStaysInside(target_name) && read_local_file(downloaded, bytes);
    if (ok && packed) {
      auto unpacked = UnpackUpdateFile(bytes);
      ok = unpacked.has_value();
      if (ok) content = std::move(*unpacked);
    } else if (ok) {
      LogPrintf("InstallUnzipFile:srcPath:%s|dstPath:%s", downloaded.c_str(), target.c_str());
      content = std::move(bytes);
    }
    // Only the bytes the list names are installed.
    ok = ok && md5_text(content) == entry.MD5;
    int code = ok ? 0 : EINVAL;
    if (ok) {
      ok = write_target(target, content, settings_.install_retry_delay);
      if (!ok) code = errno;
    }
    if (packed) {
      if (ok) {
        LogPrintf("Install zipFile result: %d", 1);
      } else {
        LogPrintf("1549安装文件失败:%s,错误代码：%u", target.c_str(), static_cast<unsigned>(code));
      }
    } else {
      LogPrintf("InstallUnzipFile result: %d", ok ? 0 : 1);
    }
    if (!ok) {
      if (result) install_error = static_cast<std::uint32_t>(code != 0 ? code : EIO);
      result = false;
    }
    if (stopped) {
      installing = false;
      Post(WM_ENGINE_STOPPED);
      return false;
    }
  }
  return result;
}

bool UpdateEngine::RecordInstalledPlatformFiles(const FileList& entries) {
  for (const auto& entry : entries) {
    FileListEntry& recorded = installed_platform_files[PlainName(entry.FileName)];
    recorded = entry;
  }
  return SaveFileList(temp_folder + "TmpClientFileList.xml", installed_platform_files);
}

void UpdateEngine::InstallPlatformUpdate() {
  installing = true;
  SetLog(1, "%s", "热更启动");
  install_error = 0;
  FileList list;
  if (!ParseDownloadList(temp_folder + "TmpDownloadList.xml", list)) {
    installing = false;
    Send(WM_INSTALL_COMPLETE);
    return;
  }
  if (!InstallUnzipFile(list)) {
    installing = false;
    Send(WM_INSTALL_VRN_ERROR);
    return;
  }
  SetLog(1, "%s", "更新FileList内容");
  if (!RecordInstalledPlatformFiles(list)) {
    install_error = static_cast<std::uint32_t>(errno != 0 ? errno : EIO);
    LogPrintf("%s", (temp_folder + "TmpClientFileList.xml 写入失败").c_str());
    installing = false;
    Send(WM_INSTALL_VRN_ERROR);
    return;
  }
  const _tstringA config = temp_folder + "..\\..\\Config\\";
  const auto put_in_place = [&](const char* source, const char* target) {
    std::string bytes;
    return EnsureFileFolder(config + target) && read_local_file(temp_folder + source, bytes) &&
           ReplaceFileWhole(config + target, bytes) == 0;
  };
  if (!put_in_place("TmpClientFileList.xml", "PlatformFileList.xml")) ReportEvent(kEventLauncherUpdateErr);
  if (put_in_place("UpdateCfg.xml", "UpdateCfg.xml")) {
    installing = false;
    Send(WM_INSTALL_COMPLETE);
    return;
  }
  platform::show_message_box(_tstringA("错误提示").ToUtf8(), _tstringA("版本文件安装失败，错误码：1050！").ToUtf8());
  installing = false;
  Send(WM_INSTALL_VRN_ERROR);
  ReportEvent(kEventLauncherUpdateErr);
}

void UpdateEngine::_kCleanTempFile() {
  if (m_TotalProgressFunc) m_TotalProgressFunc(1.0f);
  LogPrintf("_kCleanTempFile:path:%s", temp_folder.c_str());
  CleanFolder(temp_folder);
  CreateFolderTree(temp_folder);
  if (m_TotalProgressFunc) m_TotalProgressFunc(1.0f);
  std::this_thread::sleep_for(settings_.clean_delay);
  Send(WM_UPDATE_FINISHED);
}

void UpdateEngine::DownloadLauncherFiles() {
  bytes_done = 0;
  for (auto& entry : pending_launcher_files) {
    if (entry.FileName.size() < 3) {
      entry.install = false;
      continue;
    }
    const _tstringA server = entry.FileName.substr(3);
    const _tstringA& md5 = entry.MD5;
    const auto slash = server.ReverseFind('\\');
    const _tstringA folder = slash < 0 ? _tstringA() : _tstringA(server.Left(static_cast<std::size_t>(slash + 1)));
    const auto gz = server.find(".gz");
    const _tstringA local = temp_folder + (gz == std::string::npos ? server : _tstringA(server.substr(0, gz)));
    if (!NameStaysInside(server)) {
      LogPrintf("%s  下载失败", md5.c_str());
      entry.install = false;
      continue;
    }
    if (const auto r = FetchFile(update_url + "\\xclient_unpack\\" + folder + md5, "", "", "", local, true)) {
      bytes_done += *r;
      LogPrintf("%s  下载成功", md5.c_str());
      continue;
    }
    LogPrintf("%s  下载失败", md5.c_str());
    if (!FetchFile(update_url + "\\xclient_unpack\\" + server + ".gz", "", "", "", local, true)) {
      entry.install = false;
      LogPrintf("%s  下载失败", md5.c_str());
    }
  }
  Send(WM_LAUNCHER_FILES_DOWNLOADED);
}

void UpdateEngine::InstallLauncherFiles() {
  bool restart = false;
  bool missing = false;
  for (auto& entry : pending_launcher_files) {
    if (!entry.install) {
      missing = true;
      continue;
    }
    const _tstringA n = PlainName(entry.FileName);
    if (n.size() < 8 || !NameStaysInside(n.substr(3)) || !NameStaysInside(n.substr(7))) {
      entry.install = false;
      missing = true;
      continue;
    }
    const _tstringA r = n.substr(3);
    _tstringA t = n.substr(7);
    // The new launcher goes beside the running one, whose libraries it loads.
    const bool self = t == "launcher.exe";
    if (self) t += ".new";
    const _tstringA target = (self ? program_root : config_root) + t;
    ClearReadOnly(config_root + n.substr(7));
    std::string bytes;
    if (!read_local_file(temp_folder + r, bytes)) {
      entry.install = false;
      missing = true;
      continue;
    }
    // Only unpacked bytes with the listed digest are installed (and run).
    auto unpacked = UnpackUpdateFile(bytes);
    bool ok = unpacked.has_value() && md5_text(*unpacked) == entry.MD5;
    int code = ok ? 0 : EINVAL;
    if (ok) {
      ok = write_target(target, *unpacked, settings_.install_retry_delay);
      if (!ok) code = errno;
    }
    if (!ok) {
      LogPrintf("3085安装文件失败:%s,错误代码：%u", target.c_str(), static_cast<unsigned>(code));
      entry.install = false;
      missing = true;
      continue;
    }
    if (t == "launcher.exe.new") restart = true;
  }
  RecordInstalledLauncherFiles(pending_launcher_files);
  SetLog(1, "%s", "更新LauncherFileList内容");
  if (restart) {
    SetLog(1, "%s", "需要重新启动launcher");
    Send(WM_RESTART_LAUNCHER);
    return;
  }
  if (missing && ++launcher_passes >= settings_.max_launcher_passes) {
    // Launcher files that never arrive would fetch the list for ever.
    SetLog(1, "%s", "launcher文件更新失败，继续更新平台文件");
    Send(WM_DOWNLOAD_PLATFORM_LIST);
    return;
  }
  Send(WM_DOWNLOAD_LAUNCHER_LIST);
}

bool UpdateEngine::RecordInstalledLauncherFiles(const FileList& entries) {
  for (const auto& entry : entries) {
    if (entry.install) installed_launcher_files[entry.FileName] = entry;
  }
  const _tstringA path = config_root + "LauncherCfg\\LauncherFileList.xml";
  EnsureFileFolder(path);
  (void)SaveFileList(path, installed_launcher_files);
  return true;
}

}  // namespace vornw::launcher
