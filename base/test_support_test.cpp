// The tool runner of the tests: the program it starts holds no descriptor of
// its pipe but its standard output. A leaked write end would also reach any
// program another thread starts meanwhile, and the output would then end only
// when that program ends.
#include "base/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace vornw::testing {
namespace {

std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST(TestSupportRun, TheProgramGetsNoDescriptorOfThePipeButItsOutput) {
  std::set<int> allowed = inheritable_descriptors();
  allowed.insert({0, 1, 2});
  // `; true` keeps the shell from replacing itself with ls.
  const auto result = run({"sh", "-c", "ls /proc/$$/fd; true"});
  ASSERT_EQ(result.exit_code, 0);
  std::istringstream listed(result.out);
  std::set<int> held;
  for (int fd; listed >> fd;) held.insert(fd);
  EXPECT_TRUE(held.contains(1));
  for (int fd : held) EXPECT_TRUE(allowed.contains(fd)) << "descriptor " << fd << " leaked into the program";
}

}  // namespace
}  // namespace vornw::testing
