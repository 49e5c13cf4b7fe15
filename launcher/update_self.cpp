// The self-update: the pending launcher files fetched (by MD5 name, else as
// a compressed plain name), unpacked into the configuration root, the new
// launcher written as "launcher.exe.new" into the program folder, and the
// installed launcher list recorded in LauncherCfg/LauncherFileList.xml.
//
// Errors: a file that neither source delivers, that cannot be read, or whose
// unpacked content does not have its listed digest is not installed and stays
// pending ("3085安装文件失败" in the log for a failed write); after the bounded
// passes the update goes on with the platform files (message 2052).
#include "launcher/update_engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "launcher/download_paths.h"
#include "launcher/launcher_log.h"
#include "launcher/update_file.h"
#include "launcher/update_file_ops.h"

namespace vornw::launcher {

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
    const FetchBounds bounds = FetchBounds::file(Rule(), static_cast<std::uint64_t>(std::max(0, entry.Size)),
                                                 true, std::chrono::steady_clock::now());
    if (const auto r = DownloadFile(update_url + "\\xclient_unpack\\" + folder + md5, "", "", "", local, true, bounds)) {
      bytes_done += *r;
      LogPrintf("%s  下载成功", md5.c_str());
      continue;
    }
    LogPrintf("%s  下载失败", md5.c_str());
    if (!DownloadFile(update_url + "\\xclient_unpack\\" + server + ".gz", "", "", "", local, true, bounds)) {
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
    if (!ReadLocalFile(temp_folder + r, bytes)) {
      entry.install = false;
      missing = true;
      continue;
    }
    // Only unpacked bytes with the listed digest are installed (and run).
    // The new launcher is started: it is made executable, also over a
    // leftover of an earlier run, whose mode a replacement would keep.
    if (self) RemoveLocalFile(target);
    const std::uint32_t code = UncompressFile(target, bytes, settings_.install_retry_delay, entry.MD5,
                                              self ? std::optional<unsigned>(0755) : std::nullopt);
    const bool ok = code == 0;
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
