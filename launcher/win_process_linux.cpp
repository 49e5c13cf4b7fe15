/*
 * Starts programs from a Windows-style command line and watches processes through pidfds,
 * reporting failures as Windows error numbers. Both ways of starting end in
 * CreateProcessWithCommandLine, which returns a handle marked as a child; OpenProcessForWait
 * returns one that is not. Wait only observes the end of a process, while ExitCode reaps a child
 * and keeps its code. A child whose code was never fetched is reaped by a thread that the
 * destructor starts.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "launcher/command_line.h"
#include "launcher/paths.h"
#include "launcher/win_process.h"
#include "platform/code_page.h"
#include "platform/process.h"

namespace vornw::launcher {

namespace {

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Values without a case pass through unchanged: EMFILE, 24 on Linux, is reported as 24.
std::uint32_t WindowsError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOEXEC:
      return 193;
    case ESRCH:
      return 87;
    default:
      return static_cast<std::uint32_t>(e);
  }
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  if (pidfd_ >= 0) ::close(pidfd_);
  // A child that nobody waited for is reaped when it ends.
  if (child_ && !exit_code_) {
    // Copied because the handle is gone while the detached thread still waits.
    const int pid = static_cast<int>(pid_);
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

// A pidfd turns readable when its process ends. Polling it does not reap a child, so its exit code
// can still be fetched afterwards.
std::uint32_t ProcessHandle::Wait(std::chrono::milliseconds limit, std::uint32_t& error) {
  error = 0;
  if (exit_code_) return kWaitObject0;
  pollfd fd{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out anew after each interrupted poll, so signals do not lengthen the wait. A negative
    // rest is raised to 0, because poll would take it as waiting forever; a limit of 0 thus just
    // asks.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return kWaitObject0;
    if (r == 0) return kWaitTimeout;
    if (errno == EINTR) continue;
    error = WindowsError(errno);
    return kWaitFailed;
  }
}

std::optional<std::uint32_t> ProcessHandle::ExitCode() {
  if (exit_code_ || !child_) return exit_code_;
  int status = 0;
  const int r = ::waitpid(static_cast<int>(pid_), &status, WNOHANG);
  // waitpid gives 0 while the child runs and -1 on an error; neither yields a code.
  if (r != static_cast<int>(pid_)) return std::nullopt;
  // Kept, since a child can be reaped only once and a second waitpid would fail. Exit status 3
  // gives 3, death by SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                 : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return exit_code_;
}

std::unique_ptr<ProcessHandle> OpenProcessForWait(std::uint32_t pid, std::uint32_t& error) {
  error = 0;
  // A larger value would turn negative in the cast to int.
  if (pid == 0 || pid > 0x7FFFFFFF) {
    error = 87;
    return nullptr;
  }
  const int fd = PidfdOpen(static_cast<int>(pid));
  if (fd < 0) {
    // EINVAL has no case in WindowsError and would come out as 22, so it is mapped here.
    error = errno == EINVAL || errno == ESRCH ? 87 : WindowsError(errno);
    return nullptr;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Not marked as a child, so neither ExitCode nor the destructor calls waitpid on it.
  return std::make_unique<ProcessHandle>(static_cast<int>(pid), fd, false);
}

std::unique_ptr<ProcessHandle> CreateProcessWithCommandLine(const _tstringA& application, const _tstringA& command_line,
                                                            const _tstringA& working_folder, std::uint32_t& error,
                                                            const ChildEnvironment& env) {
  error = 0;
  // Texts cross to the system in UTF-8.
  std::vector<std::string> args = SplitCommandLine(platform::ansi_to_utf8(command_line));
  const std::string program = NativePath(application).string();
  // Gives the program an argv[0] when the command line yields no token.
  if (args.empty()) args.push_back(program);
  std::optional<std::filesystem::path> cwd;
  if (!working_folder.empty()) cwd = NativePath(working_folder);
  // The child gets /dev/null as its standard streams and no other descriptor.
  const auto started = platform::spawn_unwatched(program, args, cwd, env);
  if (!started) {
    error = WindowsError(started.error());
    return nullptr;
  }
  const int pid = *started;
  const int fd = PidfdOpen(pid);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<ProcessHandle>(pid, fd, true);
}

std::unique_ptr<ProcessHandle> ShellExecuteFile(const _tstringA& file, const _tstringA& parameters,
                                                const _tstringA& folder, std::uint32_t& error,
                                                const ChildEnvironment& env) {
  return CreateProcessWithCommandLine(file, BuildClientCommandLine(file, parameters.c_str()), folder, error, env);
}

}  // namespace vornw::launcher
