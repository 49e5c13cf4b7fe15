/*
 * Starts child processes for tests and talks to the services double. run_child() and the
 * ServicesDouble constructor both go through make_env() and spawn(); the first collects the output
 * through pipes until the child is done, the second leaves the child running and waits for its
 * ports file. After that the double is reached in two ways: its journal is read from the work
 * folder, and a new scenario is posted over HTTP.
 */
#include "testkit/services/harness.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vornw::testkit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Starts from this process's own environment and applies the changes on top. The map keeps one
// entry per name, so a change replaces the inherited value instead of adding a second one.
std::vector<std::string> make_env(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string item = *e;
    // Only the first '=' separates name and value: "A=b=c" gives the name "A" and the value "b=c".
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    vars[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are in use. The
// closing null marks the end of the list, as the exec family requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A child ended by SIGKILL (9) gives 137, as a shell would report it.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Standard input is /dev/null, so a child that reads it gets end of file instead of waiting. A
// negative out_fd or err_fd leaves that stream as inherited. The copies made by dup2 lose the
// close-on-exec flag, so they stay open in the child while the original descriptors close.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env,
                   std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = spawn(argv, make_env(env), out_pipe[1], err_pipe[1]);
  // The parent has to drop its write ends: while it held them, the reads below would never see end
  // of file and the loop would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int open_count = 2;
  bool killed = false;
  // Both pipes are drained together, because a child blocks once a pipe that nobody reads is full.
  // The loop ends when both reach end of file.
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The kill is sent once; reading then goes on, so output written before the limit is still
    // returned.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    const int n = poll(fds, 2, killed ? 1000 : static_cast<int>(std::max<long>(1, left.count())));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll() skips negative descriptors and sets their revents to 0, so a closed pipe is not
        // read again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = decode_status(status);
  return run;
}

ServicesDouble::ServicesDouble(const fs::path& work_dir, const json& scenario, const std::string& home_address)
    : work_dir_(work_dir) {
  fs::create_directories(work_dir_);
  const fs::path scenario_file = work_dir_ / "scenario.json";
  const fs::path ports_file = work_dir_ / "ports.json";
  std::ofstream(scenario_file) << scenario.dump(2);
  // The log is emptied at each start and takes both output streams of the double.
  const int log_fd =
      open((work_dir_ / "services.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> argv = {VORNW_SERVICES_EXE, "--scenario", scenario_file.string(), "--journal",
                                   (work_dir_ / "journal.jsonl").string(), "--ports", ports_file.string(),
                                   "--tls-dir", (work_dir_ / "tls").string()};
  if (!home_address.empty()) argv.insert(argv.end(), {"--home-address", home_address});
  pid_ = spawn(std::move(argv), make_env({}), log_fd, log_fd);
  if (log_fd >= 0) close(log_fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(ports_file);
    if (in) {
      // The file may be seen half written. Parsing without exceptions then gives a discarded
      // value, which is not an object, and the loop tries again 10 ms later.
      json ports = json::parse(in, nullptr, false);
      if (ports.is_object()) {
        http_port_ = ports.value("http", 0);
        https_port_ = ports.value("https", 0);
        return;
      }
    }
    int status = 0;
    // WNOHANG returns at once while the child runs, so an early exit is reported right away and
    // not after the 20 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the services double ended early; see " +
                               (work_dir_ / "services.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the services double did not come up");
}

ServicesDouble::~ServicesDouble() {
  // The guard matters because kill() with pid -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string ServicesDouble::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string ServicesDouble::https_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

// Reads the file anew on each call. A file that cannot be opened gives an empty list; a line that
// is not valid JSON throws.
std::vector<json> ServicesDouble::journal() const {
  std::vector<json> lines;
  std::ifstream in(work_dir_ / "journal.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

std::vector<json> ServicesDouble::journal(const std::string& service) const {
  std::vector<json> lines;
  for (auto& line : journal()) {
    if (line.value("service", "") == service) lines.push_back(std::move(line));
  }
  return lines;
}

void ServicesDouble::set_scenario(const json& scenario) {
  httplib::Client client("127.0.0.1", http_port_);
  auto res = client.Post("/_control/scenario", scenario.dump(), "application/json");
  // `res` is empty when no reply came, so a failed connection throws just like a status other than
  // 200.
  if (!res || res->status != 200)
    throw std::runtime_error("the services double refused the scenario");
}

}  // namespace vornw::testkit
