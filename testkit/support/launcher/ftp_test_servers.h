/*
 * Starts FTP server processes for a test and reads back the commands they received. A ServedTree
 * holds the files under root(), while configuration, logs and port files go beside it in work(),
 * where clients cannot fetch them. A server's constructor launches the program through spawn(),
 * waits a bounded time for it to come up and keeps its pid; the destructor hands that pid to
 * stop(). The commands() calls reread the log on disk each time, so they show what has been
 * written by then.
 */
#pragma once
// Real FTP servers on loopback for the FTP client's tests and benchmarks:
// vsftpd on free ports (control and one passive port), and the scripted
// pyftpdlib server (ftp_scripted_server.py) for what vsftpd cannot be made to
// do. Each serves a ServedTree and is stopped with its object.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"

extern char** environ;

namespace vornw::launcher::testing {

namespace fs = std::filesystem;
using vornw::testing::put;
using vornw::testing::slurp;

// The interpreter and the script of the scripted server.
struct ScriptedServerProgram {
  std::string python3;
  std::string script;
};


// Makes a single connection attempt and closes it at once without sending anything, so a probe
// adds no FTP command to the server's log.
inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Returns the child's pid, or -1 if it could not be started. argv must not be empty, and argv[0]
// must be a path, because posix_spawn does not search PATH.
inline pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so descriptor 1 is already the output file when 2 is made
  // a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop(pid_t pid) {
  // A failed spawn leaves -1, and kill(-1) would signal every process the user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waiting reaps the child, so no zombie stays behind and the server is gone when its object is.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A served folder the servers' unprivileged users can read.
class ServedTree {
 public:
  ServedTree() {
    ::chmod(dir_.path().c_str(), 0755);
    // The mode is set explicitly afterwards because the umask can narrow that of a newly created
    // folder.
    fs::create_directories(root());
    ::chmod(root().c_str(), 0755);
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path work() const { return dir_.path(); }
  void add(const std::string& name, const std::string& bytes) const {
    const fs::path path = root() / name;
    fs::create_directories(path.parent_path());
    // Opens each folder between the file and root(): for "a/b/c.zip" first a/b, then a. The name
    // must be relative and stay below root(), since the walk ends only there.
    for (fs::path p = path.parent_path(); p != root(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    put(path, bytes);
    ::chmod(path.c_str(), 0644);
  }

 private:
  vornw::testing::TempDir dir_{"vornw-ftp-"};
};

class Vsftpd {
 public:
  explicit Vsftpd(const ServedTree& tree) : log_(tree.work() / "vsftpd.log") {
    port_ = vornw::testing::unused_loopback_port();
    const int passive = vornw::testing::unused_loopback_port();
    const fs::path conf = tree.work() / "vsftpd.conf";
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before vsftpd starts. With background=NO the server stays the process whose pid
    // spawn() returned, which stop() needs.
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
                        << "\nbackground=NO\nanonymous_enable=YES\nanon_root=" << tree.root().string()
                        << "\nlocal_enable=NO\nwrite_enable=NO\npasv_enable=YES\npasv_min_port=" << passive
                        << "\npasv_max_port=" << passive
                        << "\nsecure_chroot_dir=/var/run/vsftpd/empty\nseccomp_sandbox=NO\nisolate=NO\n"
                           "isolate_network=NO\nxferlog_enable=YES\nlog_ftp_protocol=YES\nxferlog_std_format=NO\n"
                           "syslog_enable=NO\nvsftpd_log_file="
                        << log_.string() << "\n";
    ::chmod(conf.c_str(), 0600);
    pid_ = spawn({"/usr/sbin/vsftpd", conf.string()}, tree.work() / "vsftpd.out");
    // Up to 200 tries 10 ms apart, about two seconds; after that the constructor returns even if
    // nothing answers.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Vsftpd() { stop(pid_); }
  int port() const { return port_; }
  // The commands vsftpd logged, in order ("USER anonymous", "RETR a.zip", ...).
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(log_));
    std::string line;
    const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
    while (std::getline(in, line)) {
      const auto at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string command = line.substr(at + mark.size());
      if (!command.empty() && command.back() == '"') command.pop_back();
      out.push_back(command);
    }
    return out;
  }
  // The same commands, one list per control connection (vsftpd serves each
  // from a process of its own, whose log lines may come after a later one's).
  std::vector<std::vector<std::string>> sessions() const {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> pids;
    std::istringstream in(slurp(log_));
    std::string line;
    const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
    while (std::getline(in, line)) {
      const auto at = line.find(mark);
      const auto pid_at = line.find("[pid ");
      if (at == std::string::npos || pid_at == std::string::npos) continue;
      // The key keeps its prefix, such as "[pid 4711", which is enough to tell sessions apart.
      const std::string pid = line.substr(pid_at, line.find(']', pid_at) - pid_at);
      std::string command = line.substr(at + mark.size());
      if (!command.empty() && command.back() == '"') command.pop_back();
      // pids and out grow together, so one index serves both; an index equal to the size means a
      // session not seen before. Sessions are ordered by their first logged command.
      const auto index = static_cast<std::size_t>(std::find(pids.begin(), pids.end(), pid) - pids.begin());
      if (index == pids.size()) {
        pids.push_back(pid);
        out.emplace_back();
      }
      out[index].push_back(command);
    }
    return out;
  }

 private:
  fs::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class ScriptedServer {
 public:
  // `user` and `password`: an account of its own besides anonymous and the
  // mode users.
  ScriptedServer(const ServedTree& tree, const ScriptedServerProgram& program, const std::string& user = "",
                 const std::string& password = "")
      : journal_(tree.work() / "scripted-journal") {
    // The port is not chosen here: the server reports it through this file, whose appearance also
    // ends the wait below.
    const fs::path port_file = tree.work() / "scripted-port";
    std::vector<std::string> argv = {program.python3, program.script, "--root", tree.root().string(),
                                      "--port-file", port_file.string(), "--journal", journal_.string()};
    // Without a user both options are left out, so a password alone has no effect.
    if (!user.empty()) argv.insert(argv.end(), {"--user", user, "--password", password});
    pid_ = spawn(argv, tree.work() / "scripted.out");
    // Waits up to about five seconds, 500 steps of 10 ms.
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = std::atoi(slurp(port_file).c_str());
  }
  ~ScriptedServer() { stop(pid_); }
  int port() const { return port_; }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(journal_));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  fs::path journal_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vornw::launcher::testing
