#pragma once
// Test helper: runs a function in a forked child that has dropped root to the
// unprivileged user 65534, and hands its text result back. Tests run as root,
// where file modes are not enforced; a read-only case proves something only
// when the code runs as a plain user.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vornw::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

// The function's result, or "<child failed: ...>" when the child could not
// drop its rights or died.
inline std::string run_unprivileged_for_testing(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<child failed: pipe>";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "<child failed: fork>";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      out = "<child failed: setresuid>";
    } else {
      out = body();
    }
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed: exit>";
  return result;
}

// The exit status of a function run in an unprivileged child (-1 when it died
// by a signal); the function may end the process itself.
inline int exit_code_unprivileged_for_testing(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      ::_exit(120);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vornw::testing
