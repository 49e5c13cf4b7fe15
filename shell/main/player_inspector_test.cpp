// The player's shell (build/player) on a display, with the engine's own
// remote-inspector variables set: it shows its front end, and nothing listens
// where the variables name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "platform/process.h"

namespace vornw {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port of 127.0.0.1 that nothing listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, so bind has the kernel pick an unused port, and getsockname writes the
  // chosen number back into addr. The socket is closed before the return, which leaves the port
  // for another program to bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return connected;
}

// Whether a process of the engine's web content runs below `parent`.
bool web_process_below(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string comm = testing::slurp(entry.path() / "comm");
    // The kernel cuts comm to 15 characters, so the 16-letter WebKitWebProcess shows up without
    // its last letter.
    if (!comm.starts_with("WebKitWebProces")) continue;
    pid_t pid = std::atoi(entry.path().filename().c_str());
    // Climbs from the candidate towards init, at most eight parents, so that helper processes
    // between the shell and the web process do not hide the link.
    for (int depth = 0; pid > 1 && depth < 8; ++depth) {
      const std::string stat = testing::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
      // The parent's pid is the second field after the name, and the name may itself hold spaces
      // or parentheses, so the last ')' is the anchor. In "812 (WebKitWebProces) S 640" close is
      // 20, the search from 22 finds the space at 23, and atoi reads 640 from 24.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) break;
      pid = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
      if (pid == parent) return true;
    }
  }
  return false;
}

TEST(PlayerBuild, ThePlayersShellOpensNoEngineInspector) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  testing::TempDir box("vornw-player-inspector-");
  const fs::path program = box.path() / "program";
  fs::create_directories(program);
  fs::copy_file(VORNW_PLAYER_SHELL_EXE, program / "Vorn.newnet.exe");
  fs::copy(fs::path(VORNW_PLAYER_SHELL_EXE).parent_path() / "webext", program / "webext", fs::copy_options::recursive);
  testing::put(program / "linknode.cfg", "[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n");
  for (const char* dir : {"run", "ProgramData", "LocalAppData", "AppData", "Temp", "home", "log"})
    fs::create_directories(box.path() / dir);
  fs::permissions(box.path() / "run", fs::perms::owner_all);

  const int server = free_port(), http_server = free_port();
  platform::ProcessOptions options;
  options.program = (program / "Vorn.newnet.exe").string();
  options.args = {"--start-by-launcher"};
  options.env = testing::sandbox_folder_env(box.path());
  options.env.push_back({"VORNW_LOG_DIR", (box.path() / "log").string()});
  options.env.push_back({"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(server)});
  options.env.push_back({"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(http_server)});
  options.capture_output = false;
  auto shell = platform::start_process(options);
  ASSERT_TRUE(shell) << shell.error();
  // Ends the shell when the test returns, an early return by a failed ASSERT included. Declared
  // after box, it is destroyed first, so the kill and the wait come before the box's own clean-up.
  struct End {
    std::unique_ptr<platform::ChildProcess>& child;
    ~End() {
      child->kill();
      child->wait_for(10s);
    }
  } end{*shell};

  // The window's page runs in a web process of its own: the engine has read
  // its environment by then, and an inspector would be listening.
  ASSERT_TRUE(testing::wait_until([&] { return web_process_below((*shell)->pid()); }, 60s));
  std::this_thread::sleep_for(3s);
  // A shell that had exited would also leave both ports closed, so the checks below mean something
  // only while it still runs.
  ASSERT_TRUE((*shell)->running());
  EXPECT_FALSE(listening(server)) << "the inspector server listens on " << server;
  EXPECT_FALSE(listening(http_server)) << "the inspector's HTTP server listens on " << http_server;
}

}  // namespace
}  // namespace vornw
