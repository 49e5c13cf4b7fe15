#include "launcher/handover.h"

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
bool CopySelf(const fs::path& copy, int& error) {
  std::error_code ec;
  const fs::path temporary = copy.string() + ".tmp";
  fs::remove(temporary, ec);
  if (!fs::copy_file("/proc/self/exe", temporary, fs::copy_options::overwrite_existing, ec)) {
    error = ec.value();
    return false;
  }
  struct stat st {};
  if (::stat("/proc/self/exe", &st) == 0) ::chmod(temporary.c_str(), st.st_mode & 07777);
  fs::rename(temporary, copy, ec);
  error = ec.value();
  return !ec;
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

void ShowInstallFailure(std::uint32_t code) {
  char text[128];
  std::snprintf(text, sizeof text, "平台文件安装失败，错误代码：%u", static_cast<unsigned>(code));
  platform::show_message_box(_tstringA("错误提示").ToUtf8(), _tstringA(text).ToUtf8(), platform::MessageBoxKind::error);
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
    ShowInstallFailure(static_cast<std::uint32_t>(copy_error != 0 ? copy_error : ENOENT));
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
