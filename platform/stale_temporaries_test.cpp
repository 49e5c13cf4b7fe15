/*
 * Checks how the writer of a temporary file is judged to be gone, using real processes: a reaped
 * child, a zombie, the parent and the test itself. Their pids and start times are put together
 * into name endings, which temporary_writer_gone then judges in its strict or its loose form. The
 * zombie must stay unreaped until all cases have run.
 */
#include "platform/stale_temporaries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vornw::platform {
namespace {

std::string stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field 22 of /proc/<pid>/stat: the start time.
std::string start_of(pid_t pid) {
  const std::string stat = stat_of(pid);
  // Skipping ") " puts the stream at field 3, the state letter. Searching from the end copes with
  // a process name that itself contains ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Counting from 3 to 22 reads twenty fields, and the last one read stays in `field`.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

TEST(StaleTemporaries, WritersThatAreGoneAZombieOrAnotherProcess) {
  // Once waited for, this child's pid belongs to no process.
  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // The child needs a moment to exit; this waits at most 1000 rounds of 1 ms for state Z.
  for (int i = 0; i < 1000 && stat_of(zombie).find(") Z") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string me = std::to_string(::getpid()), mine = start_of(::getpid());
  const std::string parent = std::to_string(::getppid()), parents = start_of(::getppid());
  // One tick off the parent's real start time imitates a pid that was handed on to a later
  // process.
  const std::string other_start = std::to_string(std::stoull(parents) + 1);
  // `gone` is the expected answer. Without a recorded start a live pid counts as the writer, and
  // "-1-2" has no pid before its first dash.
  const struct {
    std::string rest;
    bool whole_form;
    bool gone;
  } cases[] = {
      {std::to_string(reaped) + "-0-12", true, true},
      {std::to_string(zombie) + "-0-12", true, true},
      {std::to_string(zombie) + "-0-12-" + start_of(zombie), true, true},
      {parent + "-0-12", true, false},
      {parent + "-0-12-" + parents, true, false},
      {parent + "-0-12-" + other_start, true, true},  // the pid went to a later process
      {parent + "-0-12-" + other_start, false, true},
      {me + "-0-12-" + mine, true, false},
      {me + "-0-12-" + other_start, true, true},
      {me + "-0-12", true, false},
      {std::to_string(reaped) + "-x", true, false},  // names no writer in the whole form
      {std::to_string(reaped) + "-x", false, true},
      {"-1-2", false, false},
      {temporary_writer_tag(), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temporary_writer_gone(c.rest, c.whole_form), c.gone) << c.rest << (c.whole_form ? " whole" : "");
  }
  EXPECT_TRUE(temporary_writer_tag().ends_with("-" + mine));
  // Reaping earlier would turn the zombie cases into plain missing pids.
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

}  // namespace
}  // namespace vornw::platform
