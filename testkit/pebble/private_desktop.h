#pragma once
// A desktop of the calling process's own for the pay dialog placement: Xvfb
// on a display number that the server picks and locks itself (-displayfd),
// listening on local sockets only, with openbox managing it. Started after
// the process entered a network namespace of its own, the server's abstract
// socket is private too, so nothing else on the machine can take or answer its
// display. DISPLAY names it while the object lives.
//
// Every wait is bounded: the server's readiness, the window manager's,
// tools run on the desktop (killed at their limit) and the end of each child.
// Children die with the process (PR_SET_PDEATHSIG) and are reaped by the
// destructor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornw::testkit {

using DesktopClock = std::chrono::steady_clock;

// Reads what `fd` gives until a newline, its end or `deadline`.
inline std::string read_line_until(int fd, DesktopClock::time_point deadline) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DesktopClock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Waits for the child until `deadline`, then kills it and waits for it; its
// exit code, or 128 + the signal that ended it.
inline int reap_until(pid_t pid, DesktopClock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (DesktopClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `argv` (looked up in PATH) with its standard output on `out_fd` (or
// /dev/null when -1) and `keep_fd` left open under the same number; standard
// error goes to /dev/null. The child is killed when this thread ends.
inline pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int keep_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  ::dup2(null_fd, 2);
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

struct ToolResult {
  int exit_code = -1;  // -1 when it could not start; 128 + the signal when one ended it (also at its limit)
  std::string out;
};

// Runs a tool to its end or `limit`, whichever comes first, with its output.
inline ToolResult run_tool(const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ToolResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawn_child(argv, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  const auto deadline = DesktopClock::now() + limit;
  for (;;) {
    const std::string part = read_line_until(fds[0], deadline);
    if (part.empty()) break;
    result.out += part;
  }
  ::close(fds[0]);
  result.exit_code = reap_until(pid, deadline);
  return result;
}

class PrivateDesktop {
 public:
  explicit PrivateDesktop(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = DesktopClock::now() + limit;
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "no pipe for the display number";
      return;
    }
    server_ = spawn_child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                           "1600x1000x24"},
                          -1, fds[1]);
    ::close(fds[1]);
    const std::string number = read_line_until(fds[0], deadline);
    ::close(fds[0]);
    if (server_ < 0 || number.empty() || number.find_first_not_of("0123456789\n") != std::string::npos) {
      error_ = "Xvfb gave no display number";
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("XAUTHORITY");

    manager_ = spawn_child({"openbox"}, -1);
    if (manager_ < 0) {
      error_ = "openbox did not start";
      return;
    }
    if (!wait_for_manager(deadline)) {
      error_ = "openbox did not take the display " + display_;
      return;
    }
    ready_ = true;
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  ~PrivateDesktop() {
    for (pid_t pid : {manager_, server_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      reap_until(pid, DesktopClock::now() + std::chrono::seconds(5));
    }
    if (old_display_)
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

 private:
  // The manager is ready once the root window names its check window and
  // that window names itself (EWMH _NET_SUPPORTING_WM_CHECK).
  bool wait_for_manager(DesktopClock::time_point deadline) {
    Display* x = XOpenDisplay(display_.c_str());
    if (x == nullptr) return false;
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = false;
    while (!ready && DesktopClock::now() < deadline) {
      const Window root_says = window_property(x, DefaultRootWindow(x), check);
      ready = root_says != 0 && window_property(x, root_says, check) == root_says;
      if (!ready) {
        int status = 0;
        if (::waitpid(manager_, &status, WNOHANG) == manager_) {
          manager_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    XCloseDisplay(x);
    return ready;
  }

  static int ignore_error(Display*, XErrorEvent*) { return 0; }

  static Window window_property(Display* x, Window w, Atom name) {
    auto previous = XSetErrorHandler(ignore_error);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = 0;
    if (XGetWindowProperty(x, w, name, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1)
      out = *reinterpret_cast<const unsigned long*>(data);
    if (data != nullptr) XFree(data);
    XSync(x, False);
    XSetErrorHandler(previous);
    return out;
  }

  std::optional<std::string> old_display_;
  std::string display_;
  std::string error_;
  pid_t server_ = -1;
  pid_t manager_ = -1;
  bool ready_ = false;
};

}  // namespace vornw::testkit
