/*
 * Picks out the processes that run from a folder and kills them with their descendants. One pass
 * over /proc yields pid, parent pid and executable path; the paths choose the starting processes
 * and the parent pids extend the set downwards. The whole set is signalled first and then waited
 * for.
 */
#include "shell/legacy_install/game_processes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tree_remover.h"
#include "shell/signature_probe/game_program.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  std::string exe;
};

std::vector<ProcInfo> read_processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcInfo info;
    info.pid = std::stoi(name);
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    std::size_t close = line.rfind(')');
    // The state stands two characters after the last ")" and the parent pid four: "12 (a) b) S 7"
    // gives S and 7. A process that vanished meanwhile leaves an empty line and is skipped here.
    if (close == std::string::npos || close + 4 > line.size()) continue;
    if (line[close + 2] == 'Z') continue;
    info.ppid = std::atoi(line.c_str() + close + 4);
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec) {
      info.exe = exe.string();
      constexpr std::string_view kDeleted = " (deleted)";
      if (info.exe.ends_with(kDeleted)) info.exe.resize(info.exe.size() - kDeleted.size());
    }
    // An entry whose exe link cannot be read is kept with an empty path, because its parent pid
    // may still tie a descendant to a doomed process.
    out.push_back(std::move(info));
  }
  return out;
}

// The "/" test keeps neighbours out: for "/g/A", "/g/A/x" is inside, while "/g/AB/x" and "/g/A"
// itself are not.
bool inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

int kill_processes_inside(int folder) {
  std::error_code ec;
  const std::string root = platform::descriptor_path(folder).value_or("");
  if (root.empty() || root == "/") return 0;
  // A program of the folder started as root runs from its checked copy.
  const auto copies_dir = checked_copies_dir_of_fd(folder);
  const std::string copies = copies_dir ? copies_dir->string() : std::string();
  auto processes = read_processes();
  std::multimap<int, int> children;
  for (const auto& p : processes) children.emplace(p.ppid, p.pid);
  std::set<int> doomed;
  std::vector<int> queue;
  for (const auto& p : processes) {
    if (p.exe.empty() || p.pid == ::getpid()) continue;
    if (inside(p.exe, root) || (!copies.empty() && inside(p.exe, copies))) queue.push_back(p.pid);
  }
  while (!queue.empty()) {
    int pid = queue.back();
    queue.pop_back();
    // The insert doubles as the visited check, so a pid reached twice is expanded once and the
    // loop ends. This process may itself descend from a doomed one, hence the second test of its
    // pid.
    if (pid == ::getpid() || !doomed.insert(pid).second) continue;
    auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) queue.push_back(it->second);
  }
  for (int pid : doomed) ::kill(pid, SIGKILL);
  // Give the kernel a moment to release the files they held.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The two seconds are shared by the whole set, not granted to each process.
  for (int pid : doomed) {
    while (std::chrono::steady_clock::now() < end && fs::exists(fs::path("/proc") / std::to_string(pid) / "exe", ec)) {
      std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
      std::string line;
      std::getline(stat, line);
      std::size_t close = line.rfind(')');
      // A zombie has released its files but keeps its /proc entry until its parent reaps it, so it
      // is not waited for.
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return static_cast<int>(doomed.size());
}

}  // namespace vornw::shell
