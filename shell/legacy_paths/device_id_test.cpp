/*
 * Checks where the device id comes from, that it stays the same, and which failures are reported.
 * Most tests build a fresh Sandbox, plant a file or database in it and call device_id_get as a
 * caller would. Conditions that would harm the test process, such as a lack of randomness or fewer
 * rights, are produced elsewhere and the outcome comes back as text. The lock is shared by the
 * whole process, so a test that breaks it must restore it.
 */
#include "shell/legacy_paths/device_id.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// The three ids differ, so the value returned tells which source was used.
constexpr const char* kFileId = "abcdef0123456789abcdef0123456789";
constexpr const char* kDbId = "0123456789abcdef0123456789abcdef";
constexpr const char* kCandidateId = "fedcba9876543210fedcba9876543210";

// Upper-case digits are refused, since the stored form is lower case.
bool is_device_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(NormalizeDeviceId, AcceptedForms) {
  const std::optional<std::string> id = kFileId;
  EXPECT_EQ(normalize_device_id("{ABCDEF01-2345-6789-ABCD-EF0123456789}"), id);
  EXPECT_EQ(normalize_device_id(" abcdef0123456789abcdef0123456789\n"), id);
  EXPECT_EQ(normalize_device_id("VORNW-abcdef0123456789abcdef0123456789"), id);
  EXPECT_EQ(normalize_device_id("\u3000abcdef01-2345-6789-abcd-ef0123456789\u00A0"), id);
  EXPECT_EQ(normalize_device_id("abcdef0123456789abcdef012345678"), std::nullopt);    // 31 digits
  EXPECT_EQ(normalize_device_id("abcdef0123456789abcdef01234567890"), std::nullopt);  // 33 digits
  EXPECT_EQ(normalize_device_id("gbcdef0123456789abcdef0123456789"), std::nullopt);
  // Blanks are trimmed at the ends only. The inner one stays, so the text has 32 characters but is
  // not all hexadecimal.
  EXPECT_EQ(normalize_device_id("abcdef0123456789 abcdef012345678"), std::nullopt);
  // The length is passed because the text starts with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

struct PrecedenceCase {
  const char* name;
  std::optional<std::string> file;       // device-id content, none: no file
  std::optional<std::string> db;         // Vornnet.db text, none: no file
  std::optional<std::string> candidate;
  std::optional<std::string> expected;   // none: a new GUID
  // False means that the file must keep its original text, even where the returned id is a
  // normalised form of it.
  bool file_rewritten;
};

TEST(DeviceIdGet, PrecedenceOfSources) {
  const std::string db_guid = "[VornNet]\r\nGUID={01234567-89AB-CDEF-0123-456789ABCDEF}\r\n";
  // The rows go down the order of sources, and each invalid source passes the search to the next.
  // Removing the first character of the file id leaves 31 digits, so the database wins over the
  // candidate in that row.
  const PrecedenceCase cases[] = {
      {"file braced upper case, kept as written", "{ABCDEF01-2345-6789-ABCD-EF0123456789}", db_guid,
       kCandidateId, kFileId, false},
      {"file with line feed", std::string(kFileId) + "\n", db_guid, std::nullopt, kFileId, false},
      {"file of 31 digits, db next", std::string(kFileId).substr(1), db_guid, kCandidateId, kDbId, true},
      {"no file, db GUID in braces", std::nullopt, db_guid, kCandidateId, kDbId, true},
      {"db section name case ignored", std::nullopt, "\xEF\xBB\xBF[vornnet]\nguid=" + std::string(kDbId) + "\n",
       std::nullopt, kDbId, true},
      {"db GUID invalid, candidate", std::nullopt, "[VornNet]\nGUID=123\n",
       "vornw-" + std::string(kCandidateId), kCandidateId, true},
      {"no db, candidate with prefix", std::nullopt, std::nullopt, "VORNW-" + std::string(kCandidateId),
       kCandidateId, true},
      {"candidate of 16 digits, new GUID", std::nullopt, std::nullopt, "0123456789abcdef", std::nullopt, true},
      {"nothing at all, new GUID", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Each row has its own Sandbox, so an id stored by one row is not found by the next.
    Sandbox box;
    fs::path file = box.program() / "cache" / "device-id";
    if (c.file) box.write("program/cache/device-id", *c.file);
    if (c.db) box.write("programdata/Vorn.net/Vornnet.db", *c.db);
    auto id = device_id_get(c.candidate);
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    if (c.expected) {
      EXPECT_EQ(*id, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(is_device_id(*id)) << c.name << ": " << *id;
      // The digits before index 12 come from the first two GUID fields, 8 + 4, so this is the
      // first digit of the third field, which holds the version.
      EXPECT_EQ((*id)[12], '4') << c.name << ": a version 4 GUID";
    }
    // `c.file` is read only for rows that do not rewrite the file, and those rows have one.
    EXPECT_EQ(Sandbox::read(file), c.file_rewritten ? *id : *c.file) << c.name;
    // Once stored, the id wins over every other source.
    EXPECT_EQ(device_id_get(std::string(kCandidateId)).value(), *id) << c.name;
  }
}

// All eight threads start without a stored id. Without one lock around both search and save,
// several could create their own.
TEST(DeviceIdGet, ConcurrentFirstCallsAgree) {
  Sandbox box;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // The vector already has its full size, so the references stay valid and each thread writes its
  // own element.
  for (auto& id : ids) threads.emplace_back([&id] { id = device_id_get(std::nullopt).value_or("error"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_TRUE(is_device_id(ids.front()));
}

// A read-only device-id file (no write bit) is refused by root, whom the
// permission checks let pass, as it is by a plain user.
// Runs `body` in a forked child that has no source of randomness: getrandom
// refused by a seccomp filter and /dev an empty tmpfs in a mount namespace of
// its own. Its text, or "<skip>" when the namespace cannot be had.
std::string without_randomness(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<pipe>";
  // Pending output is flushed before the fork so that the child does not inherit a copy of it.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The mounts are made private first; otherwise the empty /dev could spread to the mount
    // namespace of the parent.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
      out = "<skip>";
    } else {
      // The filter loads the system call number. If it is getrandom, the next line returns ENOSYS;
      // if not, one instruction is skipped and the call is allowed.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
      // Without extra privileges a filter may be installed only after new privileges have been
      // given up, so the order of the two calls matters.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        out = "<skip>";
      } else {
        out = body();
      }
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  // Reading goes on until the pipe ends. That needs the parent's write end closed beforehand, or
  // the loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash in the child would otherwise look like an empty or shortened answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child died>";
  return result;
}

TEST(DeviceIdGet, WithoutRandomnessANewIdFailsWithItsText) {
  Sandbox box;
  const std::string text = without_randomness([] {
    auto id = device_id_get(std::nullopt);
    return id ? "id " + *id : id.error();
  });
  if (text == "<skip>") GTEST_SKIP() << "needs a mount namespace and seccomp";
  // The number is ENOENT, as the emptied /dev gives for a missing file, and not the ENOSYS with
  // which the filter answers getrandom.
  EXPECT_EQ(text, "创建设备 GUID 失败：" + std::to_string(ENOENT));
  // The failed call left no file behind, so a later call can still create a proper id.
  EXPECT_FALSE(fs::exists(box.program() / "cache" / "device-id"));
  // An id already known needs no randomness.
  box.write("program/cache/device-id", kFileId);
  // The child shares the files of the Sandbox, so it finds the id written just above and returns
  // before a GUID is needed.
  EXPECT_EQ(without_randomness([] {
              auto id = device_id_get(std::nullopt);
              return id ? *id : id.error();
            }),
            kFileId);
}

TEST(DeviceIdGet, UnwritableFileFailsEveryTime) {
  for (bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root" : "unprivileged");
    Sandbox box;
    // The stored text has 31 digits, so it is rejected and a save has to be tried. The folder is
    // open to everyone, which leaves the missing write bit of the file as the reason for the
    // refusal.
    fs::path file = box.write("program/cache/device-id", std::string(kFileId).substr(1));
    ::chmod((box.program() / "cache").c_str(), 0777);
    ::chmod(file.c_str(), 0444);
    // Both results are joined into one text because the unprivileged run hands back a single
    // string.
    auto body = [] {
      auto first = device_id_get(std::nullopt);
      auto second = device_id_get(std::nullopt);
      return (first ? *first : first.error()) + "|" + (second ? *second : second.error());
    };
    std::string text = as_root ? body() : testing::run_unprivileged_for_testing(body);
    auto bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, bar), "保存设备号失败：Permission denied") << text;
    // The second call must fail as well: the id made by the first one is not kept in memory and
    // handed out.
    EXPECT_EQ(text.substr(bar + 1), "保存设备号失败：Permission denied") << text;
    EXPECT_EQ(Sandbox::read(file), std::string(kFileId).substr(1));
  }
}

// Whatever is planted in place of the file is neither read nor written
// through; the call fails with the write text and the lock stays usable.
TEST(DeviceIdGet, PlantedLinksAndSpecialFilesAreRefused) {
  struct Case {
    const char* name;
    const char* error;
  };
  // The link leads to a valid id, so a read that followed it would return that id. /dev/zero has
  // no end, and opening a fifo plainly for reading waits for a writer, so those two would hang
  // instead.
  for (const Case c : {Case{"link", "保存设备号失败：Too many levels of symbolic links"},
                       Case{"zero", "保存设备号失败：Too many levels of symbolic links"},
                       Case{"fifo", "保存设备号失败：Not a regular file"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::path target = box.write("elsewhere", kFileId);
    fs::path file = box.program() / "cache" / "device-id";
    fs::create_directories(file.parent_path());
    if (std::string_view(c.name) == "link") fs::create_symlink(target, file);
    if (std::string_view(c.name) == "zero") fs::create_symlink("/dev/zero", file);
    if (std::string_view(c.name) == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    }
    auto id = device_id_get(std::string(kCandidateId));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
    // The target still holds its own text, so the save did not go through the link either.
    EXPECT_EQ(Sandbox::read(target), kFileId);
    fs::remove(file);
    // With the obstacle removed the same call succeeds, which shows that the failure did not leave
    // the lock broken.
    EXPECT_EQ(device_id_get(std::string(kCandidateId)).value_or("error"), kCandidateId);
  }
}

TEST(DeviceIdGet, BrokenLockAndUnusableCache) {
  Sandbox box;
  set_device_id_lock_broken_for_testing(true);
  auto broken = device_id_get(std::nullopt);
  // The lock is restored before the first assertion; a failing one leaves the test at once and
  // would pass the broken lock on to later tests.
  set_device_id_lock_broken_for_testing(false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "设备号锁不可用");

  // A file where the cache folder belongs stops the call before any source is tried, so the
  // folder's own error text comes back.
  box.write("program/cache", "a file");
  auto blocked = device_id_get(std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建主程序缓存目录失败 ")) << blocked.error();
}

}  // namespace
}  // namespace vornw::shell
