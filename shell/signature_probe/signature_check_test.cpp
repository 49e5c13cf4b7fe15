/*
 * Tests the signature check mostly against small shell scripts that play the probe, and once
 * against the real probe with signed clients. The scripts log their runs, so a test can tell a
 * cached answer from a fresh one by the count as well as by cache_hit. Time is moved by a clock
 * the tests install, not by waiting. The cache belongs to the whole process, so tests drop their
 * entries, or reset the cache, when they are done.
 */
#include "shell/signature_probe/signature_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/monotonic_clock.h"
#include "base/test_support.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "testkit/support/signature_probe/signed_clients_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in probe: appends one line per run to `runs`, then runs `body`.
class StubProbe {
 public:
  explicit StubProbe(const std::string& body, std::chrono::milliseconds timeout = 60s)
      : dir_("vornw-stubprobe-"), settings_{dir_ / "probe", dir_ / "roots.pem", timeout} {
    // The run is logged before the body, so a script that fails or is cut off by the timeout
    // counts as well.
    testing::put(dir_ / "probe", "#!/bin/sh\necho run >> '" + (dir_ / "runs").string() + "'\n" + body + "\n");
    ::chmod((dir_ / "probe").c_str(), 0755);
  }
  // A test's clock is installed for the whole process and would otherwise reach into later tests.
  ~StubProbe() { set_monotonic_clock_for_testing(nullptr); }
  // The settings that run this probe.
  const SignatureProbeSettings& settings() const { return settings_; }
  // One newline per logged run.
  int runs() const {
    std::string text = testing::slurp(dir_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path exe() const {
    fs::path p = dir_ / "game" / "Ardent.exe";
    fs::create_directories(p.parent_path());
    // Written only once: writing it again would alter its change time, and the cache would miss
    // for a reason the test did not intend.
    if (!fs::exists(p)) testing::put(p, "MZ");
    return p;
  }
  fs::path dir() const { return dir_.path(); }

 private:
  // Declared before settings_, whose paths are built from it during construction.
  testing::TempDir dir_;
  SignatureProbeSettings settings_;
};

TEST(SignatureCheck, ProbeFailuresEndInAResult) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"exit code", "echo ' broken roots ' >&2; exit 3", "签名校验退出 exit code: 3: broken roots"},
      {"no output", "exit 0", "签名校验未返回结果"},
      {"extra line before the JSON", "echo warming up; echo '{\"Status\":\"Valid\"}'",
       "无法解析签名校验结果: expected value at line 1 column 1"},
      {"timeout", "sleep 5", "签名校验超时（0 秒），已终止。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Short enough to cut off "sleep 5" quickly, and the reason why the timeout text says 0
    // seconds. The other scripts have to finish within it.
    StubProbe probe(c.body, 300ms);
    auto result = check_client_signature(probe.settings(), probe.exe());
    EXPECT_EQ(result.status, "ProbeFailed");
    EXPECT_EQ(result.error, c.error);
    // A failure must leave no field that could be read as a verdict; being the first check of this
    // path, it is no cache hit either.
    EXPECT_FALSE(result.valid || result.publisher_matched || result.cache_hit);
    EXPECT_FALSE(result.subject || result.signing_date);
    forget_client_signature(probe.exe().parent_path().string());
  }
  // The executable does not exist, so it has no identity and nothing is cached; there is no entry
  // to forget afterwards.
  auto missing =
      check_client_signature({"/nonexistent/vornw-signature-probe", "/nonexistent/roots.pem", 1s}, "/nonexistent/Ardent.exe");
  EXPECT_EQ(missing.error, "无法运行签名校验: No such file or directory");
}

TEST(SignatureCheck, ReportFallbacks) {
  struct Case {
    const char* name;
    std::string json;
    bool valid;
    bool matched;
    std::optional<std::string> date;
  };
  const std::string publisher(kExpectedPublisher);
  // Each case gives the probe's JSON, then the expected validity, publisher match and date. They
  // cover the places where read_report goes beyond the plain fields or ignores them.
  const Case cases[] = {
      {"status VALID in capitals", R"({"Status":"VALID","Valid":false})", true, false, std::nullopt},
      {"subject names the publisher", R"({"Status":"x","Subject":"CN=a, O=)" + publisher + R"(","Matched":false})",
       false, true, std::nullopt},
      {"slashes are no date", R"({"Status":"Valid","SignedAt":"2024/01/02"})", true, false, std::nullopt},
      {"blanks around a date", R"({"Status":"Valid","SignedAt":"  2024-01-02 "})", true, false, "2024-01-02"},
      {"wrong types count as absent", R"({"Status":1,"Valid":"true","Matched":1})", false, false, std::nullopt},
      // Only the signer's one organisation, as a whole, names the publisher:
      // any organisation may give its certificate the publisher's name.
      {"the publisher as the common name of another organisation",
       R"({"Status":"x","Subject":"CN=)" + publisher + R"(, O=Evil Games Ltd., C=CN"})", false, false, std::nullopt},
      {"the publisher as one of two organisations",
       R"({"Status":"Valid","Subject":"CN=a, O=)" + publisher + R"(, O=Evil Games Ltd., C=CN"})", true, false,
       std::nullopt},
      {"the publisher only in the organisational unit",
       R"({"Status":"Valid","Subject":"CN=Other Client, OU=)" + publisher + R"(, O=Other Games Ltd., C=CN"})", true,
       false, std::nullopt},
      {"the publisher inside a quoted unit",
       R"({"Status":"Valid","Subject":"CN=Other, OU=\"x, O=)" + publisher + R"(\", O=Other, C=CN"})", true, false,
       std::nullopt},
      {"the publisher inside a longer organisation", R"({"Status":"Valid","Subject":"CN=a, O=)" + publisher +
                                                         R"( Ltd., C=CN"})",
       true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell sees the JSON in single quotes, so a case must not contain one.
    StubProbe probe("echo '" + c.json + "'");
    auto result = check_client_signature(probe.settings(), probe.exe());
    EXPECT_EQ(result.valid, c.valid);
    EXPECT_EQ(result.publisher_matched, c.matched);
    EXPECT_EQ(result.signing_date, c.date);
    forget_client_signature(probe.exe().parent_path().string());
  }
}

TEST(SignatureCheck, CacheFollowsTheFileAndTheClock) {
  const std::string publisher(kExpectedPublisher);
  // Shared with the installed clock function, so that moving it here moves the time the cache
  // sees.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The report has no Matched field, so the match has to come from reading the subject.
  StubProbe good("echo '{\"Status\":\"Valid\",\"Subject\":\"O=" + publisher + "\"}'");
  set_monotonic_clock_for_testing([clock] { return *clock; });
  fs::path exe = good.exe();

  // The first check finds no entry and fills the cache.
  EXPECT_FALSE(check_client_signature(good.settings(), exe).cache_hit);
  *clock += 5h;  // a good result stays while the file is unchanged
  auto again = check_client_signature(good.settings(), exe);
  EXPECT_TRUE(again.cache_hit);
  EXPECT_TRUE(again.valid && again.publisher_matched);
  // The second answer came without starting the script.
  EXPECT_EQ(good.runs(), 1);

  // Rewritten with the old modification time restored: the change time tells.
  ASSERT_EQ(testing::run({"touch", "-d", "2020-01-01 00:00:00", exe.string()}).exit_code, 0);
  // The touch changed the modification and change times, so this is the second run.
  EXPECT_FALSE(check_client_signature(good.settings(), exe).cache_hit);
  // Same content, same size and, after the next touch, the same modification time as before.
  testing::put(exe, "MZ");
  ASSERT_EQ(testing::run({"touch", "-d", "2020-01-01 00:00:00", exe.string()}).exit_code, 0);
  EXPECT_FALSE(check_client_signature(good.settings(), exe).cache_hit);
  EXPECT_EQ(good.runs(), 3);

  // The trailing slash must lead to the same cache key. The file is unchanged since the last
  // check, so only the forgotten entry explains a fourth run.
  forget_client_signature(exe.parent_path().string() + "/");
  EXPECT_FALSE(check_client_signature(good.settings(), exe).cache_hit);
  EXPECT_EQ(good.runs(), 4);
  forget_client_signature(exe.parent_path().string());
}

TEST(SignatureCheck, OtherResultsLastFifteenSeconds) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // A proper report with a negative verdict, to show that the short life is not limited to probe
  // failures.
  StubProbe unsigned_probe("echo '{\"Status\":\"NotSigned\",\"Error\":\"no signature\"}'");
  set_monotonic_clock_for_testing([clock] { return *clock; });
  fs::path exe = unsigned_probe.exe();
  EXPECT_FALSE(check_client_signature(unsigned_probe.settings(), exe).cache_hit);
  *clock += 14s;
  // 14 seconds old, still under the limit.
  EXPECT_TRUE(check_client_signature(unsigned_probe.settings(), exe).cache_hit);
  *clock += 1s;
  // Now exactly 15 seconds old, which is no longer younger than the limit.
  EXPECT_FALSE(check_client_signature(unsigned_probe.settings(), exe).cache_hit);
  EXPECT_EQ(unsigned_probe.runs(), 2);

  // A broken cache lock disables the cache.
  set_signature_cache_broken_for_testing(true);
  // With the lock broken nothing is looked up and nothing is stored, so this check and the next
  // each start the script: two runs become four.
  EXPECT_FALSE(check_client_signature(unsigned_probe.settings(), exe).cache_hit);
  EXPECT_FALSE(check_client_signature(unsigned_probe.settings(), exe).cache_hit);
  EXPECT_EQ(unsigned_probe.runs(), 4);
  // Gives the cache a working lock again for later tests, and empties it, so no entry has to be
  // forgotten here.
  set_signature_cache_broken_for_testing(false);
}

// The real probe on a client signed by the publisher: a program folder without
// roots of its own trusts what the system trusts; the program folder's
// trusted-roots.pem, or the environment's file, replaces that.
TEST(SignatureCheck, TrustedRootsDefaultToTheSystemBundle) {
  testing::SignedClients clients;
  testing::Sandbox box;
  const fs::path game = box.root() / "game";
  fs::create_directories(game);
  // The same signed client serves all four cases; what changes is the roots it is judged against.
  fs::copy_file(clients.good(), game / "Ardent.exe");
  const fs::path own_roots = box.program() / "trusted-roots.pem";
  struct Case {
    const char* name;
    std::optional<fs::path> program_folder_roots;  // copied to trusted-roots.pem in the program folder
    std::optional<fs::path> environment_roots;     // VORNW_TRUSTED_ROOTS
    fs::path roots_in_use;
    std::string status;
  };
  // The client chains to the test PKI's root, which the system bundle is expected not to hold. The
  // last case puts the right root in the program folder and another in the environment, so
  // "NotTrusted" shows that the environment won.
  const Case cases[] = {
      {"nothing set: the system bundle", std::nullopt, std::nullopt, "/etc/ssl/certs/ca-certificates.crt",
       "NotTrusted"},
      {"the program folder's file", clients.pki().root, std::nullopt, own_roots, "Valid"},
      {"the environment's file", std::nullopt, clients.pki().root, clients.pki().root, "Valid"},
      {"the environment before the program folder", clients.pki().root, clients.pki().other_root,
       clients.pki().other_root, "NotTrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case copied; when there is no such file this does nothing.
    fs::remove(own_roots);
    if (c.program_folder_roots) fs::copy_file(*c.program_folder_roots, own_roots);
    if (c.environment_roots) {
      ::setenv("VORNW_TRUSTED_ROOTS", c.environment_roots->c_str(), 1);
    } else {
      ::unsetenv("VORNW_TRUSTED_ROOTS");
    }
    // Read anew in each case, after the file and the variable are in place, because the roots are
    // chosen at this call.
    SignatureProbeSettings settings = SignatureProbeSettings::from_environment();
    // The sandbox only supplies the folder for the roots; the probe that runs is the built one.
    settings.program = VORNW_SIGNATURE_PROBE_EXE;
    EXPECT_EQ(settings.trusted_roots, c.roots_in_use);
    // The cache key is the path alone and says nothing of the roots. Without this, the "Valid" of
    // the second case would answer the later ones too.
    forget_client_signature(game.string());
    auto result = check_client_signature(settings, game / "Ardent.exe");
    // The probe's error text is shown when the status differs.
    EXPECT_EQ(result.status, c.status) << result.error.value_or("");
    // A trusted chain must also come with the publisher's match, and an untrusted one must not
    // pass as a whole.
    EXPECT_EQ(result.valid && result.publisher_matched, c.status == "Valid");
  }
  ::unsetenv("VORNW_TRUSTED_ROOTS");
  forget_client_signature(game.string());
}

}  // namespace
}  // namespace vornw::shell
