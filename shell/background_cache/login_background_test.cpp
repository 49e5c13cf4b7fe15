/*
 * Drives resolve_login_background against a local services double and tells its answers apart by
 * source: a download, a fresh cached entry or an expired one standing in. The fixture prepares a
 * sandbox, a fixed clock, a log folder in that sandbox and a scenario of configurations, images
 * and faults, while the suite shares one double. The tests then read back the result, the double's
 * request journal and the log entries. The lock test at the end needs none of this and calls
 * with_background_lock directly on one thread.
 */
#include "shell/background_cache/login_background.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "shell/background_cache/background_cache.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"
#include "shell/legacy_sdk/http_client.h"
#include "shell/linknode/linknode.h"
#include "testkit/support/legacy_sdk/services_double_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Sandbox;

// The clock is moved between kNow - 100 and kNow + 7201, thus from 00:58:20 to 03:00:01, which
// stays within that day.
constexpr std::uint64_t kNow = 1699923600;  // 01:00 UTC: the log file stays one day long

// The double's image bytes: (i * 7 + 3) mod 256.
std::string image_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The bytes start 3, 10, 17. As 7 and 256 share no factor, all 256 values occur before the
  // pattern repeats, so the 1000-byte image also holds zero bytes and bytes that are not text.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

// The double has to run before SetUp, which asks it for ports and addresses. The clock, the debug
// switch, the CA file and the name resolution are set outside the fixture object and would outlive
// a test, which is why TearDown takes them back.
class LoginBackgroundTest : public ::testing::Test {
 protected:
  // Starts with an empty scenario, because the full one contains the double's own addresses; SetUp
  // fills it in once double_ can be asked for them.
  static void SetUpTestSuite() {
    testing::SuiteServicesDouble::start(json::object());
    double_ = &testing::SuiteServicesDouble::get();
  }
  static void TearDownTestSuite() { testing::SuiteServicesDouble::stop(); }
  void SetUp() override {
    set_scenario();
    HttpClient::set_ca_file_for_testing(double_->ca_file().string());
    HttpClient::set_resolve_for_testing(
        {"bg.vornw.test:" + std::to_string(double_->http_port()) + ":127.0.0.1"});
    set_clock(kNow);
    reset_log_writer_for_testing();
    ::setenv("VORNW_LOG_DIR", (box_.root() / "logs").c_str(), 1);
    set_debug_switch_for_testing(true);
  }
  void TearDown() override {
    set_clock_for_testing({});
    set_debug_switch_for_testing(std::nullopt);
    reset_log_writer_for_testing();
    HttpClient::set_ca_file_for_testing(std::nullopt);
    HttpClient::set_resolve_for_testing({});
  }
  static void set_clock(std::uint64_t secs) {
    // The lambda holds its own copy of secs, since the clock is read after this function has
    // returned. Time stands still until the next call.
    set_clock_for_testing([secs] { return SystemTime(std::chrono::seconds(secs)); });
  }
  // Sends the full set of configurations and images on each call, together with the given faults,
  // so a case has to state only the faults that make it different.
  void set_scenario(json faults = json::array()) {
    const std::string https_image = double_->https_url("/backgrounds/image/png");
    // Two entries test address handling. The blanks around the address in abs must be gone from
    // source_url, and ../image/png in rel, taken against /backgrounds/config/rel, gives
    // /backgrounds/image/png.
    json configs = {
        {"abs", {{"backgroundUrl", " " + https_image + " "}}},
        {"rel", {{"backgroundUrl", "../image/png"}}},
        {"blank", {{"backgroundUrl", "  "}}},
        {"missing", {{"other", 1}}},
        {"http-image", {{"backgroundUrl", "http://bg.vornw.test:" + std::to_string(double_->http_port()) +
                                              "/backgrounds/image/png"}}},
        {"loopback-image", {{"backgroundUrl", double_->http_url("/backgrounds/image/png")}}},
        {"to-plain", {{"backgroundUrl", double_->https_url("/backgrounds/redirect?to=http://bg.vornw.test:" +
                                                           std::to_string(double_->http_port()) +
                                                           "/backgrounds/image/png")}}},
        {"to-loopback", {{"backgroundUrl", double_->https_url("/backgrounds/redirect?to=" +
                                                              double_->http_url("/backgrounds/image/gif"))}}},
    };
    // The upper case and the charset parameter are deliberate input: the data address is expected
    // to say plain image/png.
    json images = {{"png", {{"content_type", "IMAGE/PNG; charset=binary"}, {"size", 1000}}},
                   {"gif", {{"content_type", "image/gif"}, {"size", 30}}}};
    // Each image here also gets a configuration named img- plus its name. The sizes sit on both
    // sides of the limit, once with a length and once chunked, because a chunked answer has no
    // Content-Length by which it could be refused early.
    for (const auto& [name, image] : std::map<std::string, json>{
             {"jpg", {{"content_type", "image/jpg"}, {"size", 10}}},
             {"empty", {{"content_type", "image/png"}, {"size", 0}}},
             {"max", {{"content_type", "image/webp"}, {"size", kBackgroundImageMaxBytes}}},
             {"max-chunked", {{"content_type", "image/webp"}, {"size", kBackgroundImageMaxBytes}, {"chunked", true}}},
             {"over", {{"content_type", "image/webp"}, {"size", kBackgroundImageMaxBytes + 1}}},
             {"over-chunked",
              {{"content_type", "image/webp"}, {"size", kBackgroundImageMaxBytes + 1}, {"chunked", true}}},
             {"missing", {{"content_type", "image/png"}, {"size", 1}}}}) {
      images[name] = image;
      configs["img-" + name] = {{"backgroundUrl", double_->https_url("/backgrounds/image/" + name)}};
    }
    // Overrides the configuration the loop has just made for this name. There is no image called
    // none, so the configuration loads and the image request is the one that gets 404.
    configs["img-missing"] = {{"backgroundUrl", double_->https_url("/backgrounds/image/none")}};
    double_->set_scenario({{"login_background", {{"configs", configs}, {"images", images}, {"faults", faults}}}});
  }
  std::string config(const std::string& name) const { return double_->https_url("/backgrounds/config/" + name); }
  // Tests compare two of these counts instead of expecting a total, as the double is shared by the
  // suite.
  std::size_t requests() const { return double_->journal("login_background").size(); }
  std::vector<json> logs() { return testing::log_entries_for_testing("login.background.cache"); }
  // The Base64 text of `base64 -w0`, for bytes written to a file.
  std::string base64_tool(const std::string& bytes) {
    // An outside tool gives the expected text, so the program's encoder is not checked against
    // itself. The bytes go through a file because they are binary, and -w0 keeps the output on one
    // line.
    const fs::path file = box_.write("b64-input", bytes);
    auto run = testkit::run_child({"base64", "-w0", file.string()});
    return run.out;
  }
  fs::path background_dir() const { return box_.program() / "cache" / "background"; }

  static testkit::ServicesDouble* double_;
  Sandbox box_;
  LoginBackgroundSettings settings_{std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)};
};
testkit::ServicesDouble* LoginBackgroundTest::double_ = nullptr;

// Follows one entry through its life by moving the clock: stored at kNow, fresh at exactly 7200 s,
// expired at 7201 s. The steps depend on their order, as the later ones read what the first
// download stored.
TEST_F(LoginBackgroundTest, RemoteThenFreshCacheThenStaleFallback) {
  auto remote = resolve_login_background(settings_, config("abs"));
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->source, "remote");
  EXPECT_EQ(remote->source_url, double_->https_url("/backgrounds/image/png"));
  EXPECT_EQ(remote->data_url, "data:image/png;base64," + base64_tool(image_bytes(1000)));
  EXPECT_EQ(remote->cached_at_unix_secs, kNow);
  EXPECT_EQ(remote->expires_at_unix_secs, kNow + 7200);
  EXPECT_TRUE(fs::exists(remote->cache_path));
  // The journal ends with the configuration request and then the image request, and only the first
  // of them carries no-cache. The size is asserted before indexing from the end, since size() - 2
  // would wrap on a shorter journal.
  const auto journal = double_->journal("login_background");
  ASSERT_EQ(journal.size() >= 2, true);
  EXPECT_EQ(journal[journal.size() - 2]["cache_control"], "no-cache");
  EXPECT_EQ(journal.back()["cache_control"], "");

  // 7200 s later the entry is still fresh: no request at all, whatever the address.
  const std::size_t before = requests();
  set_clock(kNow + 7200);
  auto cached = resolve_login_background(settings_, "not even an address");
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->source, "cache");
  EXPECT_EQ(cached->data_url, remote->data_url);
  EXPECT_EQ(requests(), before);
  // A stored time in the future has age 0.
  set_clock(kNow - 100);
  EXPECT_EQ(resolve_login_background(settings_, "x")->source, "cache");

  // At 7201 s it is refreshed; the refresh fails and the expired entry stands in.
  set_clock(kNow + 7201);
  auto stale = resolve_login_background(settings_, config("none"));
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->source, "stale-cache");
  EXPECT_EQ(stale->cached_at_unix_secs, kNow);
  // Just one more request: the configuration answers 404, so there is no image address to go on
  // with.
  EXPECT_EQ(requests(), before + 1);
  const auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["message"], "登录背景刷新失败，继续使用本地过期缓存。");
  EXPECT_EQ(lines.back()["details"]["error"], "登录背景配置响应失败: 404 Not Found");
  EXPECT_EQ(lines.back()["details"]["cache_age_sec"], 7201);
  EXPECT_EQ(lines.front()["details"]["source"], "remote");
  // The size logged is that of the image itself, not of its Base64 text, which would be 1336
  // characters for 1000 bytes.
  EXPECT_EQ(lines.front()["details"]["size_bytes"], 1000);
}

// The cache folder is removed before each case, so a failed download finds no expired entry to
// stand in and its own error text reaches the caller.
TEST_F(LoginBackgroundTest, DownloadsWithoutACachedEntry) {
  const std::string port = std::to_string(double_->http_port());
  struct Case {
    const char* name;
    std::string config_url;
    std::string outcome;  // the error text, its start (ending in ": "), or "ok:<content type>"
    json faults = json::array();
  } cases[] = {
      {"relative image address", config("rel"), "ok:image/png"},
      {"loopback http config", double_->http_url("/backgrounds/config/abs"), "ok:image/png"},
      {"localhost http config", "http://localhost:" + port + "/backgrounds/config/abs", "ok:image/png"},
      {"loopback http image", config("loopback-image"), "ok:image/png"},
      {"redirect to loopback http", config("to-loopback"), "ok:image/gif"},
      {"exactly 20 MiB", config("img-max"), "ok:image/webp"},
      {"exactly 20 MiB without length", config("img-max-chunked"), "ok:image/webp"},
      {"plain http config", "http://bg.vornw.test:" + port + "/backgrounds/config/abs", "登录背景配置必须使用 HTTPS。"},
      {"ftp config", "ftp://127.0.0.1/x", "登录背景配置必须使用 HTTPS。"},
      {"not an address", "config.json", "登录背景配置地址无效: "},
      {"config 404", config("none"), "登录背景配置响应失败: 404 Not Found"},
      {"config 503", config("abs"), "登录背景配置响应失败: 503 Service Unavailable",
       json::array({{{"path", "config/abs"}, {"do", "raw"}, {"status", 503}}})},
      {"config not JSON", config("abs"), "解析登录背景配置失败: ",
       json::array({{{"path", "config/abs"}, {"do", "raw"}, {"body", "<html>"}}})},
      {"config without member", config("missing"), "解析登录背景配置失败: "},
      {"blank member", config("blank"), "登录背景配置缺少 backgroundUrl。"},
      {"plain http image", config("http-image"), "登录背景图片必须使用 HTTPS。"},
      {"redirect to plain http", config("to-plain"), "登录背景图片重定向必须使用 HTTPS。"},
      {"image 404", config("img-missing"), "登录背景图片响应失败: 404 Not Found"},
      {"image 500", config("abs"), "登录背景图片响应失败: 500 Internal Server Error",
       json::array({{{"path", "image/png"}, {"do", "raw"}, {"status", 500}}})},
      {"jpg type", config("img-jpg"), "登录背景响应不是支持的图片格式。"},
      {"empty image", config("img-empty"), "登录背景图片内容为空。"},
      {"one byte over", config("img-over"), "登录背景图片超过 20 MB 限制。"},
      {"one byte over without length", config("img-over-chunked"), "登录背景图片超过 20 MB 限制。"},
      {"slow config", config("abs"), "下载登录背景配置失败: ",
       json::array({{{"path", "config/abs"}, {"delay_ms", 1500}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(background_dir());
    set_scenario(c.faults);
    // A short whole-request limit only where a slow answer is the case.
    const bool slow = c.faults.dump().find("delay_ms") != std::string::npos;
    // The slow answer is delayed by 1500 ms and so overruns a limit of 500 ms by a full second.
    // The other cases keep 30000 ms, which leaves time for the 20 MiB bodies.
    settings_ = {std::chrono::milliseconds(5000), std::chrono::milliseconds(slow ? 500 : 30000)};
    const std::size_t before = requests();
    auto r = resolve_login_background(settings_, c.config_url);
    if (c.outcome.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->source, "remote");
      EXPECT_TRUE(r->data_url.starts_with("data:" + c.outcome.substr(3) + ";base64,"));
      continue;
    }
    ASSERT_FALSE(r);
    // Where the outcome ends in a colon and a blank, error detail follows that the table does not
    // fix, so only the start is compared.
    if (c.outcome.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.outcome)) << r.error();
    else
      EXPECT_EQ(r.error(), c.outcome);
    // A refused configuration address must be turned down before anything is sent. The refused
    // image addresses have 图片 in their text and do not match here, since their configuration had
    // to be fetched first.
    if (c.outcome.find("配置必须使用") != std::string::npos) {
      EXPECT_EQ(requests(), before);
    }
  }
  // The last case of the table fails, so the newest log entry belongs to a failed download. A case
  // that succeeds must not be placed last, or this expectation breaks.
  const auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["message"], "登录背景下载失败且没有本地缓存，将使用内置默认图。");
}

// The download works here and only the store fails. The call then answers with the writer's error
// even though an expired entry exists: that entry stands in for a failed download, not for a
// failed write.
TEST_F(LoginBackgroundTest, AFailedStoreFailsBesideAStaleEntry) {
  // An expired entry, in a folder the unprivileged user may not write.
  fs::create_directories(background_dir());
  // An age of 9000 s is past the 7200 s limit. A fresh entry would be answered from the cache and
  // the write under test would not be reached.
  auto old = write_background_cache(background_dir(), "https://old/x.png", "image/png", "old", kNow - 9000);
  ASSERT_TRUE(old) << old.error();
  ::chmod(box_.program().c_str(), 0755);
  ::chmod((box_.program() / "cache").c_str(), 0755);
  ::chmod(background_dir().c_str(), 0755);
  const std::string url = double_->http_url("/backgrounds/config/loopback-image");  // the CA file is root-only
  // Mode 0755 lets the unprivileged user enter and list these folders but not write to them, so
  // the call gets as far as storing the new image and fails there.
  const std::string outcome = testing::run_unprivileged_for_testing([&] {
    auto r = resolve_login_background(settings_, url);
    return r ? "source " + r->source : r.error();
  });
  EXPECT_TRUE(outcome.starts_with("写入登录背景缓存文件失败 ")) << outcome;
  // The entry is untouched and still read.
  auto read = read_background_cache(background_dir());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->bytes, "old");
}

// Everything runs on one thread, so a lock that blocked its caller would hang in the second call
// and the test would not get to its first expectation.
TEST(BackgroundLockTest, AWaitingCallHoldsNoThreadAndRunsOnRelease) {
  std::vector<int> order;
  std::function<void()> release_first;
  with_background_lock([&](std::function<void()> release) {
    order.push_back(1);
    // Keeping the release beyond the end of the job keeps the lock held: it is the call of release
    // that frees it, not the return of the job.
    release_first = release;
  });
  // The second call returns at once: its job waits in the queue, not on a thread.
  with_background_lock([&](std::function<void()> release) {
    order.push_back(2);
    release();
  });
  EXPECT_EQ(order, std::vector<int>{1});
  // The waiting job has already run when this call returns, which is why the order can be checked
  // on the next line without waiting.
  release_first();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  bool third = false;
  with_background_lock([&](std::function<void()> release) {
    third = true;
    release();
  });
  // The third job ran within its own call, which shows that the second job's release left the lock
  // free.
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace vornw::shell
