#pragma once
// Helpers of the benchmarks that run programs on a display.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vornw::bench {

// Without a display, runs this program again under `with_display` (the
// repository's cmake/with-display.sh) with the same arguments; returns only
// when there is a display, or when that fails (false then).
inline bool ensure_display(int argc, char** argv, const char* with_display) {
  if (std::getenv("DISPLAY")) return true;
  std::vector<char*> again{const_cast<char*>(with_display), argv[0]};
  for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
  again.push_back(nullptr);
  ::execv(with_display, again.data());
  std::perror("with-display.sh");
  return false;
}

// The pid and every descendant's pid, parents before their children.
inline std::vector<pid_t> process_tree(pid_t pid) {
  namespace fs = std::filesystem;
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

}  // namespace vornw::bench
