// The desktop windows against an X server of the test's own, which then goes
// away: the connection's calls fail and the process lives on, while another
// connection's loss still reaches the handler that was there before.
#include "platform/top_level_windows.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>

namespace vornw::platform {
namespace {

using namespace std::chrono_literals;

// An Xvfb on a display number that is free, until the object goes.
class OwnXServer {
 public:
  OwnXServer() {
    for (int n = 300 + ::getpid() % 400; n < 1000 && !server_; ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        continue;
      ProcessOptions options;
      options.program = "Xvfb";
      options.args = {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", "320x240x24"};
      options.capture_output = true;
      auto started = start_process(options);
      if (!started) return;
      server_ = std::move(*started);
      display_ = ":" + std::to_string(n);
    }
  }
  ~OwnXServer() { stop(); }
  // Waits for the server's socket; false when it never came.
  bool ready() const {
    if (!server_) return false;
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(socket);
  }
  void stop() {
    if (!server_) return;
    server_->kill();
    server_->wait_for(10s);
    server_.reset();
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

int earlier_handler(Display*) {
  std::_Exit(7);  // stands in for the handler GTK installs on its own connection
}

TEST(TopLevelWindows, ALostServerFailsTheCallsAndTheProcessLivesOn) {
  OwnXServer server;
  if (!server.ready()) GTEST_SKIP() << "no Xvfb";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  std::fflush(nullptr);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    XSetIOErrorHandler(earlier_handler);
    Display* other = XOpenDisplay(nullptr);  // a connection that is not the windows'
    auto windows = open_desktop_windows();
    const bool connected = other != nullptr && windows->foreground() == 0 && windows->visible_windows().empty();
    (void)!::write(ready[1], connected ? "1" : "0", 1);
    char byte = 0;
    (void)!::read(go[0], &byte, 1);  // the server is gone now
    const bool failed = windows->visible_windows().empty() && !windows->is_visible(1) && !windows->window_rect(1) &&
                        !windows->set_topmost_at(1, 0, 0) && !windows->activate(1) && windows->foreground() == 0;
    windows.reset();
    if (!failed) std::_Exit(3);
    (void)!::write(ready[1], "2", 1);  // the windows' calls came back
    XSync(other, 0);  // its loss goes to the earlier handler
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  server.stop();
  (void)!::write(go[1], "1", 1);
  byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, '2');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace vornw::platform
