#pragma once
// Helpers for tests and benchmarks of every folder: temporary folders, whole
// files, running a tool without a shell, forked children and dropping root
// privileges in a child. Header only; nothing here is linked into a program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vornw::testing {

// A fresh folder under the temporary folder, named `prefix` and six random
// characters, removed with its content at the end of its scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The error text of a result, "<ok>" when it holds a value.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

// The whole file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file with these bytes.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The whole file once it exists, or "" when it has not appeared within `limit`
// (for journals that a started child writes).
inline std::string slurp_when_present(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::filesystem::exists(p)) return slurp(p);
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks `done` every 100 ms until it holds or `limit` has passed; its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The known folders of a program sandbox under `root` as environment entries: the
// profile folders the programs read and the XDG folders of the web view, so that a
// program started with them writes nothing outside `root`.
inline std::vector<std::pair<std::string, std::string>> sandbox_folder_env(const std::filesystem::path& root) {
  return {
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"ProgramData", (root / "ProgramData").string()},
      {"LOCALAPPDATA", (root / "LocalAppData").string()},
      {"APPDATA", (root / "AppData").string()},
      {"TEMP", (root / "Temp").string()},
      {"HOME", (root / "home").string()},
      {"XDG_CACHE_HOME", (root / "home" / "cache").string()},
      {"XDG_DATA_HOME", (root / "home" / "data").string()},
      {"XDG_CONFIG_HOME", (root / "home" / "config").string()},
  };
}

struct RunResult {
  int exit_code = -1;  // -1 when the program could not be started; 128 + the signal when one ended it
  std::string out;
};

// Runs a program with a fixed argument vector (no shell), looked up in PATH,
// and collects its standard output. The pipe is close-on-exec: a program
// another thread starts meanwhile must not hold its write end, or the output
// would end only when that program ends.
inline RunResult run(const std::vector<std::string>& argv) {
  RunResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(pipe_fds[0]);
  return result;
}

// A port of 127.0.0.1 that was free a moment ago and has nothing listening
// (0 when none could be had): for a server to take, or for a refused connection.
inline int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Runs f in a forked child; its result is the child's exit code (98 when the
// child died otherwise).
inline int in_child(const std::function<int()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Runs f in a forked child as the user nobody; the child's exit code (f's
// result), 99 when the privileges could not be dropped, 98 when the child died
// otherwise.
inline int as_nobody(const std::function<int()>& f) {
  return in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return 99;
    }
    return f();
  });
}

}  // namespace vornw::testing
