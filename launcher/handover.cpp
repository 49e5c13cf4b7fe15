#include "launcher/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "launcher/command_line.h"
#include "launcher/launcher_app.h"
#include "launcher/launcher_log.h"
#include "launcher/launcher_telemetry.h"
#include "launcher/paths.h"
#include "launcher/update_engine.h"
#include "launcher/version_folders.h"
#include "launcher/win_process.h"
#include "platform/message_box.h"
#include "platform/message_window.h"

namespace vornw::launcher {

namespace fs = std::filesystem;

namespace {

bool Exists(const _tstringA& path) {
  struct stat st {};
  return !path.empty() && ::stat(NativePath(path).c_str(), &st) == 0;
}

// Copies the running executable beside itself under `copy`, whole and with
// its mode: a temporary file first, renamed over the target.
// The running program into `copy`, through a temporary beside it; `error`
// holds the system's error number of a failure (a short write is a full
// disk's).
bool CopySelf(const fs::path& copy, int& error) {
  std::error_code ec;
  const fs::path temporary = copy.string() + ".tmp";
  fs::remove(temporary, ec);
  error = 0;
  const int in = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0755;
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    error = errno;
    ::close(in);
    return false;
  }
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = ::write(out, block + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) error = w < 0 ? errno : ENOSPC;
      else done += w;
    }
    if (error != 0) break;
  }
  ::close(in);
  if (error == 0 && ::fchmod(out, mode) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), copy.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error == 0;
}

}  // namespace

const HandoverTimings& HandoverWaits() {
  static const HandoverTimings timings;
  return timings;
}

void StartClientFromDialog(CMessageWindow& dialog) {
  const _tstringA arguments = ClientArgumentText(PassThroughValue(CommandLineArgs()));
  const _tstringA folder = GetModuleFolder();
  const _tstringA path = GetMainExePath(folder);
  bool found = Exists(path);
  for (int i = 0; !found && i < HandoverWaits().client_file_tries; ++i) {
    LogPrintf("%s", "The application file is not exist!,witing for appdomain()");
    Sleep(HandoverWaits().client_file_wait);
    ReportAndLog(29, "ePointLauncherStartupRallyErr");
    found = Exists(path);
  }
  LogPrintf(found ? "The application file has got!path=%s" : "didn't get The application !path=%s", path.c_str());
  if (found) {
    LogPrintf("Run client without update:%s", path.c_str());
    ReportAndLog(3, "ePointLaucherUpdateEnd");
    StartClientProcess("WM_RUN_WITHOUT_UPDATE", "WM_RUN_WITHOUT_UPDATE CreateProcess. app=%s cwd=%s cmd=%s", path,
                       arguments, folder);
  } else {
    LogPrintf("%s", "The application file is not exist!");
    ReportAndLog(29, "ePointLauncherStartupRallyErr");
    platform::show_message_box(_tstringA("沃恩拉力网").ToUtf8(),
                               _tstringA("程序运行出现异常，请去官网下载安装包重新安装进行修复！").ToUtf8(),
                               platform::MessageBoxKind::error);
  }
  dialog.PostMessage(WM_CLOSE);
}

void ShowDiskFailure(DiskAction action, std::uint32_t code, const _tstringA& folder) {
  platform::show_message_box(_tstringA("错误提示").ToUtf8(), DiskFailureText(action, code, folder).ToUtf8(),
                             platform::MessageBoxKind::error);
}

void RestartForInstall(CMessageWindow& dialog) {
  const _tstringA folder = GetModuleFolder();
  const _tstringA copy = folder + "launcher.old.exe";
  std::error_code ec;
  if (Exists(copy)) {
    LogPrintf("%s", "launcher.old.exe文件存在，先删除");
    if (!fs::remove(NativePath(copy), ec)) {
      LogPrintf("删除launcher.old.exe失败:%d", ec.value());
      ReportAndLog(25, "ePointLauncherUpdateErr");
    }
  } else {
    LogPrintf("%s", "launcher.old.exe文件不存在，无须删除直接复制");
  }
  int copy_error = 0;
  if (!CopySelf(NativePath(copy), copy_error)) {
    LogPrintf("复制launcher.old.exe失败:%d", copy_error);
    ReportAndLog(25, "ePointLauncherUpdateErr");
  }
  const _tstringA pass_through = PassThroughValue(CommandLineArgs());
  bool copied = false;
  for (int i = 0; i < 3; ++i) {
    if (Exists(copy)) {
      LogPrintf("%s", "Copy file success.");
      copied = true;
      break;
    }
    Sleep(HandoverWaits().copy_check_wait);
  }
  if (!copied) {
    LogPrintf("%s", "Copy file failed.");
    ShowDiskFailure(DiskAction::install, static_cast<std::uint32_t>(copy_error != 0 ? copy_error : ENOENT), folder);
    dialog.SendMessage(WM_RUN_WITHOUT_UPDATE);
    return;
  }
  const _tstringA arguments = SelfUpdateArgumentText(pass_through);
  bool started = false;
  for (int i = 0; i < 5 && !started; ++i) {
    if (i > 0) Sleep(HandoverWaits().start_retry_wait);
    std::uint32_t error = 0;
    // The switch text alone: "--install-patch" arrives as argv[0].
    if (CreateProcessWithCommandLine(copy, arguments, "", error, LauncherCopyEnvironment())) {
      LogPrintf("%s", "launcher.old.exe start success .");
      started = true;
    }
  }
  if (!started) {
    LogPrintf("%s run failed", copy.c_str());
    std::uint32_t error = 0;
    if (!ShellExecuteFile(copy, arguments, "", error, LauncherCopyEnvironment())) {
      LogPrintf("%s", "WM_FILELIST_DOWNLOAD_OK laucher_bak run failed---by ShellExecuteEx");
      LogPrintf("%s", "ShellExecuteEx = 0");
      LogPrintf("GetLastError:%d", static_cast<int>(error));
    }
  }
  dialog.PostMessage(WM_CLOSE);
}

void RestartFromNewLauncher() {
  // The self-update writes the new launcher beside the running one, whatever
  // the configuration root: there it finds its libraries.
  const _tstringA folder = GetModuleFolder();
  const _tstringA path = folder + "launcher.exe.new";
  std::uint32_t error = 0;
  if (CreateProcessWithCommandLine(path, "", folder, error, LauncherCopyEnvironment())) return;
  platform::show_message_box("Vorn.net Launcher", _tstringA("重启launcher失败").ToUtf8(), platform::MessageBoxKind::info);
  if (!ShellExecuteFile(path, "", folder, error, LauncherCopyEnvironment())) {
    LogPrintf("%s", "重启launcher失败---by ShellExecuteEx");
    LogPrintf("%s", "ShellExecuteEx = 0");
    LogPrintf("GetLastError:%d", static_cast<int>(error));
  }
}

void StartOldVersionBackup() {
  const _tstringA settings = GetModuleFolder() + "settings.cfg";
  LogPrintf("Check the (%s) file if exist.", settings.c_str());
  if (!Exists(settings)) return;
  char class_name[64];
  std::snprintf(class_name, sizeof class_name, "Global\\VORN_SEND_DUMP_AND_LOG_WND_NAME_%u", 1008u);
  for (int i = 0; i < 10; ++i) {
    const auto window = platform::find_window(std::string_view(class_name), std::nullopt);
    if (!window) break;
    (void)platform::post_message(*window, WM_CLOSE, 0, 0);
    Sleep(HandoverWaits().dump_window_wait);
  }
  LogPrintf("%s", "Start to back up the old version");
  BackupOldVersions();
}

}  // namespace vornw::launcher
