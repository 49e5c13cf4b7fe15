#include "platform/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace vornw::platform {
namespace {

struct ProcessState {
  char state = '?';
  unsigned long long start = 0;
};

// The state letter and the start time of a process, from /proc/<pid>/stat;
// none when no such process is there.
std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything, blanks and ")" included.
  const std::size_t close = text.rfind(')');
  if (!in.good() && text.empty()) return std::nullopt;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessState found;
  fields >> found.state;
  std::string skipped;
  // Fields 4 to 21, then the start time (field 22).
  for (int i = 0; i < 18 && fields >> skipped; ++i) {
  }
  if (!(fields >> found.start)) return std::nullopt;
  return found;
}

// The runs of digits of the text, separated by single dashes; empty when the
// text is anything else.
std::vector<std::string_view> digit_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  while (true) {
    const std::size_t dash = text.find('-');
    const std::string_view run = text.substr(0, dash);
    if (run.empty() || run.size() > 20) return {};
    for (char c : run)
      if (c < '0' || c > '9') return {};
    runs.push_back(run);
    if (dash == std::string_view::npos) return runs;
    text = text.substr(dash + 1);
  }
}

unsigned long long number(std::string_view digits) {
  unsigned long long value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned long long>(c - '0');
  return value;
}

}  // namespace

unsigned long long own_start_time() {
  static const unsigned long long start = [] {
    const auto state = process_state(::getpid());
    return state ? state->start : 0ULL;
  }();
  return start;
}

bool process_gone(pid_t pid, std::optional<unsigned long long> start) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return start && *start != own_start_time();
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto state = process_state(pid);
  if (!state) return ::kill(pid, 0) != 0 && errno == ESRCH;
  // A killed process its parent has not reaped yet does nothing more.
  if (state->state == 'Z' || state->state == 'X') return true;
  // The pid went to a later process.
  return start && *start != state->start;
}

std::string temporary_writer_tag() {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(ticks % 1000000007) + "-" + std::to_string(own_start_time());
}

bool temporary_writer_gone(std::string_view rest, bool whole_form) {
  std::optional<unsigned long long> recorded_start;
  pid_t pid = 0;
  if (whole_form) {
    const auto runs = digit_runs(rest);
    if (runs.size() != 3 && runs.size() != 4) return false;
    if (runs[0].size() > 9) return false;
    pid = static_cast<pid_t>(number(runs[0]));
    if (runs.size() == 4) recorded_start = number(runs[3]);
  } else {
    // Only the pid is read: the rest may be of any writer's form.
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return false;
    for (char c : rest.substr(0, dash))
      if (c < '0' || c > '9') return false;
    pid = static_cast<pid_t>(number(rest.substr(0, dash)));
    const auto runs = digit_runs(rest);
    if (runs.size() == 4) recorded_start = number(runs[3]);
  }
  return process_gone(pid, recorded_start);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const std::size_t mark = name.rfind(".tmp-");
    if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) continue;
    if (!temporary_writer_gone(name.substr(mark + 5), true)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace vornw::platform
