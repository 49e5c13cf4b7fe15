#pragma once
// The launcher program's spine: the start-up from the command line to the
// dialog, the two single-instance semaphores, the client start without an
// update and the start-up probe of a started client.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/tstring.h"
#include "launcher/win_process.h"
#include "platform/named_semaphore.h"

namespace vornw::launcher {

inline constexpr std::uint32_t WM_PLATFORM_ACTIVE_INSTANCE = 9038;
inline constexpr std::uint32_t WM_LAUNCHER_INSTANCE_WAIT = 9036;
inline constexpr const char* kClientLockName = "VornNetPlatform";
inline constexpr const char* kLauncherLockName = "Vorn.Platform.Launcher";
inline constexpr const char* kLauncherExeName = "Vorn.net Launcher.exe";

// The waits of the start-up.
struct LauncherTimings {
  std::chrono::milliseconds client_exit_wait{60000};
  std::chrono::milliseconds lock_wait{10};
  std::chrono::milliseconds launcher_retry_patch{1500};
  std::chrono::milliseconds launcher_retry{100};
  std::chrono::milliseconds client_retry{100};
  std::chrono::milliseconds startup_probe{1500};
  int lock_tries = 20;
};
const LauncherTimings& Timings();

// A count-1 named semaphore the process may hold.
class SingleInstanceLock {
 public:
  SingleInstanceLock(const char* name);
  ~SingleInstanceLock();

  // 0 acquired, 258 timed out, 0xFFFFFFFF failed (the error kept).
  std::uint32_t Wait(std::chrono::milliseconds limit);
  // One try of the start-up's wait; without a handle the stored result.
  std::uint32_t Try();
  bool Release();

  bool has_handle() const { return semaphore_.is_open(); }
  std::uint32_t acquired = 0;
  std::uint32_t last_wait = 0xFFFFFFFF;
  std::uint32_t last_error = 0;

 private:
  platform::NamedSemaphore semaphore_;
};

SingleInstanceLock& ClientLock();
SingleInstanceLock& LauncherLock();

// True when this launcher may go on (it then holds the launcher lock, or in
// install-patch mode no other launcher runs).
bool CheckSingleInstance(int mode);
// True when no client blocks the launcher.
bool CheckIfMainAppRunning(int mode);

// The process's arguments (argv[0] included), set by main.
void SetCommandLine(std::vector<std::string> args);
const std::vector<std::string>& CommandLineArgs();

// Starts the client with "--start-by-launcher " when none runs.
void RunWithoutUpdate();
// Logs how the started client fares during its first 1.5 s.
void ProbeClientStartup(const char* tag, ProcessHandle* process);
// Starts the client (the process, else the shell's execute), logs each way
// and probes it; event 29 when both fail. False when both fail.
bool StartClientProcess(const char* tag, const char* log_format, const _tstringA& path, const _tstringA& arguments,
                        const _tstringA& folder);
// Logs the event's result line: "<name> DataUp success." or "... failed.".
void ReportAndLog(int event_id, const char* name);

// The whole run; the process's exit code.
int LauncherMain(int argc, char** argv);

}  // namespace vornw::launcher
