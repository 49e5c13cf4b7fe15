#include "platform/process_list.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "base/utf.h"

namespace vornw::platform {
namespace {

#if defined(VORNW_TESTING) || defined(VORNW_FUZZ_BUILD)
std::string proc_folder = "/proc";
#else
const std::string proc_folder = "/proc";
#endif

// A small file of /proc/<pid>/, read with plain system calls: a process
// that ends while it is read makes the read fail (ESRCH), which a stream
// would throw as an exception. Empty when it cannot be read.
std::string read_proc_file(int pid, const char* name) {
  const std::string path = proc_folder + "/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The state letter of /proc/<pid>/stat (after the parenthesised name, which
// may itself hold parentheses); 0 when the process is gone.
char process_state(int pid) {
  const std::string stat = read_proc_file(pid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

bool is_gone_or_zombie(int pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// The target of /proc/<pid>/exe, " (deleted)" removed; empty when it cannot be read.
std::string exe_path_of(int pid) {
  std::string target(4096, '\0');
  const std::string link = proc_folder + "/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return {};  // kernel threads and processes we may not inspect
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string comm_of(int pid) {
  std::string name = read_proc_file(pid, "comm");
  name.resize(std::min(name.size(), name.find('\n')));
  return name;
}

Result<std::vector<ProcessEntry>> scan(bool with_unreadable) {
  std::vector<ProcessEntry> entries;
  DIR* dir = ::opendir(proc_folder.c_str());
  if (!dir) return fail(sys_error_text(errno));
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (is_gone_or_zombie(pid)) continue;
    std::string exe = exe_path_of(pid);
    if (!exe.empty()) {
      entries.push_back({pid, file_name_of(exe), std::move(exe)});
    } else if (with_unreadable) {
      if (std::string comm = comm_of(pid); !comm.empty()) entries.push_back({pid, std::move(comm), {}});
    }
  }
  ::closedir(dir);
  return entries;
}

}  // namespace

#if defined(VORNW_TESTING) || defined(VORNW_FUZZ_BUILD)
void set_proc_folder_for_testing(std::string folder) { proc_folder = std::move(folder); }
#endif

bool is_process_alive(int pid) { return pid > 0 && !is_gone_or_zombie(pid); }

std::vector<ProcessEntry> list_processes() {
  auto entries = read_process_list();
  return entries ? std::move(*entries) : std::vector<ProcessEntry>{};
}

Result<std::vector<ProcessEntry>> read_process_list() { return scan(false); }

Result<std::vector<ProcessEntry>> read_process_list_with_unreadable() { return scan(true); }

bool is_process_running(std::string_view image_name) {
  for (const auto& entry : list_processes()) {
    if (ascii_iequals(entry.image_name, image_name)) return true;
  }
  return false;
}

int kill_processes_by_image_name(std::string_view image_name) {
  const int self = static_cast<int>(::getpid());
  std::vector<int> killed;
  for (const auto& entry : list_processes()) {
    if (entry.pid == self || !ascii_iequals(entry.image_name, image_name)) continue;
    if (::kill(entry.pid, SIGKILL) == 0) killed.push_back(entry.pid);
  }
  // Like the forced end on Windows, return once the processes are gone (at
  // most about two seconds), so that callers may touch their files.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int pid : killed) {
    while (!is_gone_or_zombie(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return static_cast<int>(killed.size());
}

}  // namespace vornw::platform
