/*
 * Runs account lookup, the drop to another account and the building of a session's environment
 * against the real system: its account database, /proc and the xauth program. The drop is tried
 * inside in_child, whose result tells which check failed. The session tests share a fixture that
 * points the process environment at a temporary folder holding a cookie for one display, then call
 * account_session_environment and inspect the owners, modes and paths it leaves on disk. Tests
 * that need root skip themselves without it.
 */
#include "platform/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;
using vornw::testing::TempDir;

// The same number is written out as text below, in the expected Uid line and in the folder name
// under accounts(), so these must change together.
constexpr uid_t kNobody = 65534;

// Sets environment variables for one test and puts the old values back.
class EnvironmentScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first set of a name records the old value. DISPLAY goes to ":77", ":78" and then
    // unset in one test, yet the destructor still restores what stood before SetUp.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // Copied at once, since a later setenv may invalidate the pointer getenv gave. An empty
      // optional means the variable was not set, which differs from set to "".
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Order is dropped, so two environments compare equal however their pairs are arranged; of pairs
// with the same key the first one stays.
std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return {pairs.begin(), pairs.end()};
}

// A line of /proc/self/status ("Uid:" → "65534\t65534\t65534\t65534").
std::string status_line(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      // For "NoNewPrivs:\t1" the search starts at index 11, just past the colon, skips the tab and
      // returns "1". A missing key gives "", which fails the comparisons below.
      const auto start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

TEST(Account, NamesAndUidsAreLookedUpAndAMissingOneIsNamed) {
  auto root = account_named("root");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->uid, 0u);
  auto by_uid = account_named("0");
  ASSERT_TRUE(by_uid) << by_uid.error();
  EXPECT_EQ(by_uid->name, "root");
  auto nobody = account_of_uid(kNobody);
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_FALSE(nobody->groups.empty());
  // 4000000001 still fits a 32-bit uid, so it tests a well-formed number without an account; "12x"
  // must not be taken for uid 12.
  for (const char* missing : {"no-such-account-here", "4000000001", "", "12x"}) {
    SCOPED_TRACE(missing);
    auto found = account_named(missing);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), std::string("找不到账户：") + missing);
  }
}

TEST(Account, TheDropLeavesNoCapabilityNoWayBackAndNoRootFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir("account-drop-");
  const fs::path secret = dir / "secret";
  vornw::testing::put(secret, "root's");
  ::chmod(secret.c_str(), 0600);
  auto nobody = account_of_uid(kNobody);
  ASSERT_TRUE(nobody) << nobody.error();
  // Each check returns its own number, so the code seen by EXPECT_EQ names the first one that
  // failed.
  const int code = vornw::testing::in_child([&] {
    if (!drop_to_account(*nobody)) return 10;
    // Real, effective, saved and filesystem uid, in that order. A saved uid left at 0 would let
    // the process become root again.
    if (status_line("Uid") != "65534\t65534\t65534\t65534") return 11;
    if (status_line("CapEff") != "0000000000000000" || status_line("CapPrm") != "0000000000000000" ||
        status_line("CapBnd") != "0000000000000000" || status_line("CapAmb") != "0000000000000000") {
      return 12;
    }
    // With this flag set, running a setuid program grants no new privileges.
    if (status_line("NoNewPrivs") != "1") return 13;
    if (::setuid(0) == 0 || ::setgid(0) == 0) return 14;
    if (::open(secret.c_str(), O_RDONLY) >= 0) return 15;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Root as the target is refused with EINVAL. This call is made outside the in_child lambda, in
  // the test process itself.
  EXPECT_EQ(drop_to_account_raw(0, 0, nullptr, 0), EINVAL);
}

class SessionEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or failed assertion in SetUp keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(dir_.path().c_str(), 0755);
    env_.set("ProgramData", (dir_ / "data").string());
    env_.set("HOME", (dir_ / "root-home").string());
    env_.set("DISPLAY", ":77");
    cookie_ = dir_ / "root.xauth";
    env_.set("XAUTHORITY", cookie_.string());
    // The cookie is for :77 only; the last test relies on :78 having none.
    auto ran = vornw::testing::run({"xauth", "-q", "-f", cookie_.string(), "add", ":77", "MIT-MAGIC-COOKIE-1",
                                    "00112233445566778899aabbccddeeff"});
    ASSERT_EQ(ran.exit_code, 0);
    auto nobody = account_of_uid(kNobody);
    ASSERT_TRUE(nobody) << nobody.error();
    nobody_ = *nobody;
    // HOME is expected below accounts(), so the home in the account record must not matter.
    nobody_.home = "/nonexistent";
  }
  fs::path accounts() const { return dir_ / "data" / "Vorn.net" / "accounts"; }

  // Members are destroyed in reverse order, so env_ restores the variables before dir_ goes.
  TempDir dir_{"account-env-"};
  EnvironmentScope env_;
  fs::path cookie_;
  Account nobody_;
};

TEST_F(SessionEnvironment, FoldersAndCookieAreTheAccountsOwnAndRootsFoldersStayRoots) {
  auto made = account_session_environment(nobody_);
  ASSERT_TRUE(made) << made.error();
  auto env = as_map(*made);
  EXPECT_EQ(env["DISPLAY"], ":77");
  const fs::path own = accounts() / "65534";
  for (const char* key : {"HOME", "XDG_CACHE_HOME"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(env.contains(key));
    EXPECT_EQ(fs::path(env[key]).parent_path(), own);
  }
  for (const auto& key : {std::string("HOME"), std::string("XDG_CACHE_HOME"), std::string("XDG_RUNTIME_DIR")}) {
    SCOPED_TRACE(key);
    struct stat st {};
    // lstat, so a link would fail the folder check. If a key were missing, env[key] would give ""
    // and lstat would fail too.
    ASSERT_EQ(::lstat(env[key].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(accounts().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);

  ASSERT_TRUE(env.contains("XAUTHORITY"));
  ASSERT_EQ(::lstat(env["XAUTHORITY"].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The cookie lies beside the account's folder, not in it: the account owns the file, but cannot
  // swap the entry in a folder only root may write.
  EXPECT_EQ(fs::path(env["XAUTHORITY"]).parent_path(), accounts());
  auto listed = vornw::testing::run({"xauth", "-f", env["XAUTHORITY"], "list"});
  EXPECT_NE(listed.out.find("00112233445566778899aabbccddeeff"), std::string::npos) << listed.out;
  // The account reads its cookie.
  const std::string path = env["XAUTHORITY"];
  EXPECT_EQ(vornw::testing::as_nobody([&] { return ::access(path.c_str(), R_OK) == 0 ? 0 : 1; }), 0);

  // A second start takes what the first made.
  auto again = account_session_environment(nobody_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(as_map(*again), env);
}

TEST_F(SessionEnvironment, ALinkTheAccountLeftIsNotFollowed) {
  ASSERT_TRUE(account_session_environment(nobody_));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path cache = accounts() / "65534" / "cache";
  // remove deletes only an empty folder, so the first call must have left nothing in cache.
  fs::remove(cache);
  fs::create_directory_symlink(elsewhere, cache);
  auto made = account_session_environment(nobody_);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find(cache.string()), std::string::npos) << made.error();
  struct stat st {};
  // Following the link would have shown here as owner 65534 or mode 0700. The expected 0755 is
  // 0777 less a umask of 022.
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SessionEnvironment, AnAccountsFolderOthersCanWriteIsRefusedAndNoCookieMeansNoAuthority) {
  fs::create_directories(accounts());
  ::chmod(accounts().c_str(), 0777);
  // 0777 has the group and other write bits (022) set, so the existing folder is refused and named
  // in the error.
  auto refused = account_session_environment(nobody_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(accounts().string()), std::string::npos) << refused.error();
  ::chmod(accounts().c_str(), 0755);

  env_.set("DISPLAY", ":78");  // no cookie of ours for it
  auto made = account_session_environment(nobody_);
  ASSERT_TRUE(made) << made.error();
  auto env = as_map(*made);
  EXPECT_EQ(env["DISPLAY"], ":78");
  // XAUTHORITY is still set in the process environment, but its file has no entry for :78, so the
  // session gets none.
  EXPECT_FALSE(env.contains("XAUTHORITY"));
  env_.set("DISPLAY", std::nullopt);
  made = account_session_environment(nobody_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(as_map(*made).contains("DISPLAY"));
}

}  // namespace
}  // namespace vornw::platform
