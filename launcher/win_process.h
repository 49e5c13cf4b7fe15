#pragma once
// Process starts with the meaning the launcher's callers expect: the program
// path apart from one command-line text, which is split by the system
// splitter's rules (its first token becomes argv[0], even when it is no path);
// a working folder; the parent's environment; no inherited descriptor (the
// standard streams are /dev/null). A second
// way (the shell's execute) starts the file again with its parameters. A
// process handle waits on any process of the user, a child or not.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/tstring.h"

namespace vornw::launcher {

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// The calling thread waits this long.
inline void Sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

class ProcessHandle {
 public:
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  std::uint32_t pid() const { return pid_; }
  // 0 when the process ended, 258 on time-out, 0xFFFFFFFF on failure (the
  // error in `error`).
  std::uint32_t Wait(std::chrono::milliseconds limit, std::uint32_t& error);
  // The exit code of an ended child (128 + signal for a killed one); none
  // while it runs or for a process that is not this one's child.
  std::optional<std::uint32_t> ExitCode();

  ProcessHandle(int pid, int pidfd, bool child) : pid_(static_cast<std::uint32_t>(pid)), pidfd_(pidfd), child_(child) {}

 private:
  std::uint32_t pid_;
  int pidfd_;
  bool child_;
  std::optional<std::uint32_t> exit_code_;
};

// Opens a running process for waiting; none with the system's code in
// `error` (87 for no such process).
std::unique_ptr<ProcessHandle> OpenProcessForWait(std::uint32_t pid, std::uint32_t& error);

// Environment entries added to a child's (name, value).
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// Starts `application` with the split `command_line` (empty: the application
// path alone) in `working_folder` (empty: the current one), with `env` added
// to the environment. None, with the system's code in `error` (2 for a missing
// file, 5 for no right), when the start fails.
std::unique_ptr<ProcessHandle> CreateProcessWithCommandLine(const _tstringA& application, const _tstringA& command_line,
                                                            const _tstringA& working_folder, std::uint32_t& error,
                                                            const ChildEnvironment& env = {});

// The shell's execute of a file: a second start with the quoted file and the
// parameters (the verb "runas" needs nothing more: the launcher runs as
// administrator already).
std::unique_ptr<ProcessHandle> ShellExecuteFile(const _tstringA& file, const _tstringA& parameters,
                                                const _tstringA& folder, std::uint32_t& error,
                                                const ChildEnvironment& env = {});

}  // namespace vornw::launcher
