/*
 * Takes the process from main to the launcher's dialog, or to a direct start of the client.
 * LauncherMain prepares the descriptors, creates both locks and stores the arguments before
 * InitInstance runs its checks in a fixed order: wait for a handed-over client, take the launcher
 * lock, probe the client lock, test for administrator rights. The launcher lock, once acquired,
 * stays held until static destruction, while the client lock is given back as soon as it proves
 * free. When the launcher lock stays busy through all tries, RunWithoutUpdate starts the client
 * instead, and StartClientProcess has two ways to do that.
 */
#include "launcher/launcher_app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "launcher/command_line.h"
#include "launcher/launcher_dlg.h"
#include "launcher/launcher_log.h"
#include "launcher/launcher_telemetry.h"
#include "launcher/paths.h"
#include "launcher/system_info.h"
#include "launcher/version_folders.h"
#include "launcher/win_process.h"
#include "platform/code_page.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "platform/message_window.h"

namespace vornw::launcher {

namespace {

// Serves both as the error shown for a malformed handoff and as the open error that means the
// awaited process is already gone.
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kWaitTimeoutError = 1460;

// Holds code page text with the program path at index 0; empty until SetCommandLine runs, so that
// call has to precede InitInstance.
std::vector<std::string> g_args;

bool LauncherWindowExists() { return platform::find_window(std::nullopt, kLauncherLockName).has_value(); }

std::optional<platform::WindowHandle> ClientWindow() { return platform::find_window(std::nullopt, kClientLockName); }

void Box(const char* title, const char* text, platform::MessageBoxKind kind) {
  platform::show_message_box(_tstringA(title).ToUtf8(), _tstringA(text).ToUtf8(), kind);
}

// Tests existence only: stat needs no read permission on the file itself, and a folder passes too.
// An empty path is false without a system call.
bool PathReadable(const _tstringA& path) {
  struct stat st {};
  return !path.empty() && ::stat(NativePath(path).c_str(), &st) == 0;
}

// Descriptors 0 to 2 on /dev/null when the starter gave none, so that no
// file opened later takes their place; no SIGPIPE from a closed peer.
void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    // open returns the lowest free descriptor, so with 0 open and 1 closed it returns 1, which is
    // already the wanted place; closing it then would undo the repair.
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void HandoffFailed(std::uint32_t error) {
  LogPrintf("[Handoff] waiting for previous client failed. error=%lu", static_cast<unsigned long>(error));
  Box("提示", "等待旧版拉力网退出失败，请彻底退出旧版后重新启动拉力网。", platform::MessageBoxKind::error);
}

// Step 1 and 2 of the start-up: false when it must end.
bool WaitForPreviousClient() {
  // Besides skipping a bare start, this keeps begin() + 1 valid should the list be empty.
  if (g_args.size() < 2) return true;
  bool ok = true;
  // The own process id is passed so that a handoff naming this very process is refused; waiting
  // for oneself could only run into the time limit.
  const auto pid = ParseHandoff({g_args.begin() + 1, g_args.end()}, static_cast<std::uint32_t>(::getpid()), ok);
  if (!ok) {
    HandoffFailed(kInvalidParameter);
    return false;
  }
  if (!pid) return true;
  std::uint32_t error = 0;
  auto process = OpenProcessForWait(*pid, error);
  if (!process) {
    if (error == kInvalidParameter) return true;  // it has already ended
    HandoffFailed(error);
    return false;
  }
  const std::uint32_t result = process->Wait(Timings().client_exit_wait, error);
  if (result == kWaitObject0) return true;
  HandoffFailed(result == kWaitTimeout ? kWaitTimeoutError : error);
  return false;
}

void DeleteFailedEventStore() {
  const auto folder = platform::program_data_dir();
  if (!folder) return;
  std::error_code error;
  // The error_code overload reports a missing or locked file without throwing, and the result is
  // dropped so that start-up goes on.
  std::filesystem::remove(*folder / "fwreport" / "data.db", error);
}

int InitInstance(bool continues_run) {
  if (!WaitForPreviousClient()) return 0;
  // A copy that the run's own launcher started keeps the events that launcher
  // could not send.
  if (!continues_run) DeleteFailedEventStore();
  const int mode = ParseInstallPatchMode(g_args);
  if (!CheckSingleInstance(mode)) {
    // Only a lock that stayed busy leads to the client's start. A semaphore that could not be
    // created counts as failed, because last_wait begins as 0xFFFFFFFF, and then the launcher just
    // ends.
    if (LauncherLock().last_wait != kWaitFailed) RunWithoutUpdate();
    return 0;
  }
  if (!CheckIfMainAppRunning(mode)) {
    // In install-patch mode CheckIfMainAppRunning posts nothing itself, so this is where the
    // client's window hears of the attempt.
    if (auto window = ClientWindow()) (void)platform::post_message(*window, WM_PLATFORM_ACTIVE_INSTANCE, 0, 0);
    return 0;
  }
  if (!IsRunAsAdmin()) {
    Box("请以管理员身份运行", "鼠标右键程序选择“以管理员身份运行”", platform::MessageBoxKind::info);
    return 0;
  }
  // Under the launcher lock, before the current version folder is read.
  FinishInterruptedBackup();
  return RunLauncherDialog(mode);
}

}  // namespace

const LauncherTimings& Timings() {
  static const LauncherTimings timings;
  return timings;
}

SingleInstanceLock::SingleInstanceLock(const char* name) {
  auto semaphore = platform::NamedSemaphore::create_or_open(name);
  if (!semaphore) {
    // A nonzero number replaces an errno of 0, so a failed creation never leaves last_error
    // looking like success. last_wait keeps its initial failure value, which later calls of Wait
    // and Try return.
    last_error = errno != 0 ? static_cast<std::uint32_t>(errno) : 5;
    return;
  }
  semaphore_ = std::move(*semaphore);
}

SingleInstanceLock::~SingleInstanceLock() {
  // Relies on callers raising acquired after a successful wait, since Wait does not count. The
  // release must come before the close, while the handle is still open.
  if (acquired > 0) (void)semaphore_.release();
  semaphore_.close();
}

std::uint32_t SingleInstanceLock::Wait(std::chrono::milliseconds limit) {
  // Leaves last_error alone, so the constructor's error is still there when the caller logs the
  // failure.
  if (!semaphore_.is_open()) return last_wait;
  switch (semaphore_.wait(limit)) {
    case platform::NamedSemaphore::Wait::acquired:
      last_error = 0;
      return last_wait = kWaitObject0;
    case platform::NamedSemaphore::Wait::timed_out:
      last_error = 0;
      return last_wait = kWaitTimeout;
    case platform::NamedSemaphore::Wait::failed:
      break;
  }
  last_error = errno != 0 ? static_cast<std::uint32_t>(errno) : 6;
  return last_wait = kWaitFailed;
}

std::uint32_t SingleInstanceLock::Try() { return has_handle() ? Wait(Timings().lock_wait) : last_wait; }

bool SingleInstanceLock::Release() { return semaphore_.release().has_value(); }

// LauncherMain calls this before LauncherLock. Static objects are destroyed in reverse order of
// construction, so this lock closes after the launcher lock.
SingleInstanceLock& ClientLock() {
  static SingleInstanceLock lock(kClientLockName);
  return lock;
}

SingleInstanceLock& LauncherLock() {
  static SingleInstanceLock lock(kLauncherLockName);
  return lock;
}

// With 20 tries, a 10 ms wait and a 100 ms pause each, a busy lock is given up after about 2.2 s;
// install-patch mode pauses 1500 ms and so lasts about 30 s.
bool CheckSingleInstance(int mode) {
  SingleInstanceLock& lock = LauncherLock();
  for (int tries = 0; tries < Timings().lock_tries; ++tries) {
    const std::uint32_t result = lock.Try();
    if (result == kWaitObject0) {
      ++lock.acquired;
      return true;
    }
    if (result == kWaitFailed) {
      LogPrintf("[SingleInstance] launcher lock failed. error=%lu", static_cast<unsigned long>(lock.last_error));
      return false;
    }
    if (mode == 1) {
      // Goes on without holding the lock: acquired stays 0, so the destructor releases nothing.
      if (!IsProcessRunning(u"Vorn.net Launcher.exe")) return true;
      if (auto window = platform::find_window(std::nullopt, kLauncherLockName)) {
        (void)platform::post_message(*window, WM_LAUNCHER_INSTANCE_WAIT, 0, 0);
      }
      LogPrintf("%s", "CheckSingleInstance,上一个进程尚未退出，等待1500ms");
      Sleep(Timings().launcher_retry_patch);
    } else {
      if (LauncherWindowExists()) LogPrintf("%s", "CheckSingleInstance, launcher is running, waiting 100ms");
      Sleep(Timings().launcher_retry);
    }
  }
  return false;
}

bool CheckIfMainAppRunning(int mode) {
  SingleInstanceLock& lock = ClientLock();
  for (int tries = 0; tries < Timings().lock_tries; ++tries) {
    const std::uint32_t result = lock.Try();
    if (result == kWaitObject0) {
      ++lock.acquired;
      // The lock is only probed, so its count goes back at once. acquired drops only when the
      // release worked; otherwise the destructor tries again.
      if (lock.Release()) --lock.acquired;
      return true;
    }
    if (result == kWaitFailed) {
      LogPrintf("[SingleInstance] client lock failed. error=%lu", static_cast<unsigned long>(lock.last_error));
      return false;
    }
    if (mode == 1) {
      if (!IsProcessRunning(u"Vorn.net Launcher.exe")) return true;
    } else if (auto window = ClientWindow()) {
      (void)platform::post_message(*window, WM_PLATFORM_ACTIVE_INSTANCE, 0, 0);
      // A visible client window settles the matter on the first time-out; without one the loop
      // keeps trying, as the lock may still come free.
      return false;
    }
    LogPrintf("%s", "CheckIfMainAppRunning,上一个进程尚未退出，等待10ms");
    Sleep(Timings().client_retry);
  }
  return false;
}

void SetCommandLine(std::vector<std::string> args) {
  // Texts arrive in UTF-8 and are the code page's inside the launcher.
  for (auto& arg : args) arg = platform::utf8_to_ansi(arg);
  g_args = std::move(args);
}

const std::vector<std::string>& CommandLineArgs() { return g_args; }

void ReportAndLog(int event_id, const char* name) {
  const bool sent = ReportLauncherEvent(event_id);
  LogPrintf(sent ? "%s DataUp success." : "%s DataUp failed.", name);
}

// Blocks the caller for up to 1.5 s. Here a time-out is the good outcome, and the findings go only
// to the log.
void ProbeClientStartup(const char* tag, ProcessHandle* process) {
  if (process == nullptr) {
    LogPrintf("%s process handle is null.", tag);
    return;
  }
  std::uint32_t error = 0;
  const std::uint32_t result = process->Wait(Timings().startup_probe, error);
  if (result == kWaitObject0) {
    if (auto code = process->ExitCode()) {
      LogPrintf("%s Vorn.net.exe exited early. exitCode=%lu(0x%08lX)", tag, static_cast<unsigned long>(*code),
                static_cast<unsigned long>(*code));
    } else {
      LogPrintf("%s Vorn.net.exe exited early, GetExitCodeProcess failed:%lu", tag, 6ul);
    }
  } else if (result == kWaitTimeout) {
    LogPrintf("%s Vorn.net.exe is still running after startup probe.", tag);
  } else {
    LogPrintf("%s WaitForSingleObject failed:%lu", tag, static_cast<unsigned long>(error));
  }
}

// log_format must take exactly three strings, in the order path, folder, command line.
bool StartClientProcess(const char* tag, const char* log_format, const _tstringA& path, const _tstringA& arguments,
                        const _tstringA& folder) {
  const _tstringA command_line = BuildClientCommandLine(path, arguments.c_str());
  LogPrintf(log_format, path.c_str(), folder.c_str(), command_line.c_str());
  std::uint32_t error = 0;
  if (auto process = CreateProcessWithCommandLine(path, command_line, folder, error)) {
    LogPrintf("%s CreateProcess success. pid=%lu", tag, static_cast<unsigned long>(process->pid()));
    // The probe does not affect the result: a client that exits early still counts as started, and
    // the second way is not tried.
    ProbeClientStartup(tag, process.get());
    return true;
  }
  LogPrintf("Failed to startup the Main Application:%s---by CreateProcess, GetLastError:%d", path.c_str(),
            static_cast<int>(error));
  // Receives the bare arguments, not the command line with the quoted path. It reuses error, which
  // is why the first failure is logged beforehand.
  if (auto process = ShellExecuteFile(path, arguments, folder, error)) {
    LogPrintf("%s ShellExecuteEx success.", tag);
    ProbeClientStartup(tag, process.get());
    return true;
  }
  LogPrintf("Failed to startup the Main Application:%s---by ShellExecuteEx", path.c_str());
  LogPrintf("%s", "ShellExecuteEx = 0");
  LogPrintf("GetLastError:%d", static_cast<int>(error));
  ReportAndLog(29, "ePointLauncherStartupRallyErr");
  return false;
}

void RunWithoutUpdate() {
  const _tstringA arguments = ClientArgumentText(PassThroughValue(g_args));
  const _tstringA folder = GetModuleFolder();
  _tstringA path = GetMainExePath(folder);
  if (path.empty()) path = folder + "Vorn.net.exe";
  // Passes mode 0 even when the launcher was started with the install-patch switch, so a client
  // window is noticed and activated.
  if (!CheckIfMainAppRunning(0)) {
    LogPrintf("%s", "RunWithoutUpdate skipped: Vorn.net.exe is active or exiting.");
    return;
  }
  // Separates a missing program from one that fails to start: StartClientProcess reports event 29
  // itself, so either case reports it once.
  if (PathReadable(path)) {
    LogPrintf("Run client without update,has err:%s", path.c_str());
    StartClientProcess("RunWithoutUpdate", "RunWithoutUpdate CreateProcess. app=%s cwd=%s cmd=%s", path, arguments,
                       folder);
    return;
  }
  LogPrintf("%s", "The application file is not exist!");
  ReportAndLog(29, "ePointLauncherStartupRallyErr");
  Box("沃恩拉力网", "程序运行出现异常，请去官网下载安装包重新安装进行修复！", platform::MessageBoxKind::error);
}

int LauncherMain(int argc, char** argv) {
  PrepareProcess();
  const bool continues_run = TakeRunTelemetry();
  InstallStandaloneBoxes();
  // The process-wide objects in their order: the two locks, then the reporter.
  ClientLock();
  LauncherLock();
  LauncherReporter();
  SetCommandLine({argv, argv + argc});
  // The result is ignored, so the telemetry is finished after every outcome, including refused
  // starts.
  InitInstance(continues_run);
  FinishLauncherTelemetry();
  return 0;
}

}  // namespace vornw::launcher
