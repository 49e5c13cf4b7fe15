#pragma once
// A desktop of the calling process's own for the pay dialog placement: Xvfb
// with openbox, started after the process entered a network namespace of its
// own. The server listens on its abstract local socket only (no TCP, no file
// under /tmp/.X11-unix), which lives in that namespace: no other server on
// the machine can take its socket, and no client outside can reach it. Its
// display number is one that no other server holds (its lock file), so the
// files the server writes per number (its compiled keymap, server-<n>.xkm)
// are its own too. It is ready once its socket takes connections.
// DISPLAY names it while the object lives.
//
// openbox counts as ready once it has managed a window of the desktop's own
// (mapped again until it does): its check window alone appears before it
// handles map requests, and a map request that reaches it in between is lost.
//
// Every wait is bounded: the server's readiness, the window manager's,
// tools run on the desktop (killed at their limit) and the end of each child.
// Children die with the process (PR_SET_PDEATHSIG) and are reaped by the
// destructor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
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
// /dev/null when -1); standard input and error are /dev/null. The child is
// killed when this thread ends.
inline pid_t spawn_child(const std::vector<std::string>& argv, int out_fd) {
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
    // Numbers from a place of this process's own upwards; the server takes
    // its lock file (/tmp/.X<n>-lock) atomically, so on a number in use by any
    // other server it ends at once and the next one is tried.
    const int first = 300 + static_cast<int>(::getpid() % 600);
    for (int n = first; n < first + 40 && display_.empty() && DesktopClock::now() < deadline; ++n) {
      if (!start_server(n, deadline)) break;
    }
    if (display_.empty()) {
      if (error_.empty()) error_ = "Xvfb found no free display number";
      return;
    }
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
  // Starts the server on display `n`; false when it neither got ready nor
  // ended (it is then killed).
  bool start_server(int n, DesktopClock::time_point deadline) {
    const pid_t pid = spawn_child({"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp", "-nolisten", "unix", "-screen",
                                   "0", "1600x1000x24"},
                                  -1);
    if (pid <= 0) {
      error_ = "Xvfb did not start";
      return false;
    }
    while (DesktopClock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;  // the number is in use: try the next
      if (listening(n)) {
        server_ = pid;
        display_ = ":" + std::to_string(n);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reap_until(pid, DesktopClock::now());
    error_ = "Xvfb on :" + std::to_string(n) + " did not get ready";
    return false;
  }

  // Whether display `n`'s abstract socket takes connections; only a server of
  // this network namespace can have it (no fallback to a socket file here).
  static bool listening(int n) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
  }

  // The manager is ready once the root window names its check window, that
  // window names itself (EWMH _NET_SUPPORTING_WM_CHECK) and a probe window
  // has been listed in _NET_CLIENT_LIST.
  bool wait_for_manager(DesktopClock::time_point deadline) {
    Display* x = XOpenDisplay(display_.c_str());
    if (x == nullptr) return false;
    const Window root = DefaultRootWindow(x);
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom clients = XInternAtom(x, "_NET_CLIENT_LIST", False);
    Window probe = 0;
    auto next_map = DesktopClock::now();
    bool ready = false;
    while (!ready && DesktopClock::now() < deadline) {
      const Window root_says = window_properties(x, root, check, 1).front();
      if (root_says != 0 && window_properties(x, root_says, check, 1).front() == root_says) {
        if (probe == 0) probe = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
        const auto listed = window_properties(x, root, clients, 1L << 16);
        ready = std::find(listed.begin(), listed.end(), probe) != listed.end();
        if (!ready && DesktopClock::now() >= next_map) {
          XUnmapWindow(x, probe);
          XMapWindow(x, probe);
          XSync(x, False);
          next_map = DesktopClock::now() + std::chrono::milliseconds(500);
        }
      }
      if (!ready) {
        int status = 0;
        if (::waitpid(manager_, &status, WNOHANG) == manager_) {
          manager_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (probe != 0) XDestroyWindow(x, probe);
    XSync(x, False);
    XCloseDisplay(x);
    return ready;
  }

  static int ignore_error(Display*, XErrorEvent*) { return 0; }

  // A window list property (at most `count` items); { 0 } when it is missing.
  static std::vector<Window> window_properties(Display* x, Window w, Atom name, long count) {
    auto previous = XSetErrorHandler(ignore_error);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(x, w, name, 0, count, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + items);
    }
    if (data != nullptr) XFree(data);
    XSync(x, False);
    XSetErrorHandler(previous);
    if (out.empty()) out.push_back(0);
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
