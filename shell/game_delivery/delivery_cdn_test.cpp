// Source resolution, size probes and downloads through the real curl against
// the CDN double, in a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/test_support.h"
#include "platform/process.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/curl_tool.h"
#include "testkit/support/game_delivery/delivery_test_support.h"
#include "shell/game_delivery/run_failure_matchers.h"
#include "shell/game_delivery/package_download.h"
#include "shell/game_delivery/task_progress.h"
#include "shell/game_delivery/package_source.h"
#include "testkit/services/cdn_double.h"

using namespace vornw;
using namespace vornw::shell;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Given both to the settings that sign URLs and to the double that checks them; the two must agree
// or signed requests are refused.
constexpr const char* kCdnSalt = "5f2b8c0e9a7d4b1c8e6f3a2d1b0c9e8f";

// Sets up three loopback hosts as CDN domains, a package file on disk and a double that serves it.
// A test describes files and faults, calls start, runs the code and then judges it by the returned
// result, the log records and the double's journal of requests.
class CdnWorld : public vornw::testing::DeliveryWorld {
 protected:
  void SetUp() override {
    // The private network has to be entered before the double is made, so that its listeners
    // belong to it. A skip here leaves cdn_ null, which the reset in TearDown accepts.
    if (!vornw::testing::enter_private_network()) GTEST_SKIP() << "no private network namespace here";
    DeliveryWorld::SetUp();
    settings_->cdn.domains = {"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"};
    settings_->cdn.redir_data_salt = std::string(kCdnSalt);
    cdn_ = std::make_unique<vornw::testing::CdnDouble>(VORNW_CDN_EXE, box_.root() / "cdn");
    // 3 << 20 is 3,145,728 bytes, the size that the fractions and throttle rates in the tests work
    // on.
    package_ = box_.write("package.bin", random_bytes(3 << 20));
  }
  void TearDown() override {
    cdn_.reset();
    // One test pins the clock; without this its date would carry over into the tests that follow.
    set_clock_for_testing(nullptr);
    DeliveryWorld::TearDown();
  }
  // A xorshift generator with a fixed seed: the bytes are the same in every run, yet vary along
  // the file, so a download joined at the wrong offset shows up when compared with the original.
  static std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<char>(x);
    }
    return bytes;
  }
  // Serves the package's bytes under any name. A non-empty list in on limits the file to those
  // listeners; when it is empty the key is left out altogether.
  json package_file(const std::string& name, std::vector<std::string> on = {}) {
    json f = json::object();
    f["path"] = "/" + name;
    f["file"] = package_.string();
    if (!on.empty()) f["on"] = on;
    return f;
  }
  static json text_file(const std::string& path, const std::string& body, std::vector<std::string> on = {}) {
    json f = json::object();
    f["path"] = path;
    f["body"] = body;
    if (!on.empty()) f["on"] = on;
    return f;
  }
  // A scenario of files and faults (each a JSON object).
  static json scenario(std::vector<json> files, std::vector<json> faults = {}) {
    json s = json::object();
    s["files"] = files;
    s["faults"] = faults;
    return s;
  }
  // extra holds the fault's own parameters. path and do are written last, so they win over keys of
  // the same name in it.
  static json fault(const std::string& path, const std::string& what, json extra = json::object()) {
    json f = extra;
    f["path"] = path;
    f["do"] = what;
    return f;
  }
  // Adds the salt to each scenario so that tests need not. A failed ASSERT in here leaves this
  // helper only; the calling test runs on with the failure recorded.
  void start(json scenario) {
    scenario["salt"] = kCdnSalt;
    ASSERT_TRUE(cdn_->start(scenario));
  }
  // Keeps journal order. Filtering by method separates size probes (HEAD) from index requests and
  // downloads (GET).
  std::vector<json> requests(std::string_view method) {
    std::vector<json> out;
    for (auto& line : cdn_->journal()) {
      if (line["method"] == method) out.push_back(line);
    }
    return out;
  }
  // A source as resolution would deliver it, without running the resolution: signed for the first
  // host and without an MD5. Leaving the size empty makes the download find out by itself when it
  // is complete.
  PackageSource source_for(const std::string& name, std::optional<std::uint64_t> size) {
    return PackageSource{name, sign_download_url(settings_->cdn, "http://127.0.0.2/" + name), "date_scan", size, std::nullopt};
  }
  std::uint64_t package_size() { return fs::file_size(package_); }

  std::unique_ptr<vornw::testing::CdnDouble> cdn_;
  fs::path package_;
};

// Two index names, three hosts and two schemes make 2 x 3 x 2 = 12 attempts. The records show the
// nesting: https comes before http for a host, and the second name starts only at record 6, after
// all hosts were asked for the first.
TEST_F(CdnWorld, IndexStageMakesTwelveAttemptsOrEightWithTwoEqualEntries) {
  // An empty scenario has no files, so the index requests are answered with 404.
  start(json::object());
  EXPECT_FALSE(fetch_clientfile_index(settings_->cdn, "t1").value());
  auto records = log_records("delivery.package.clientfile_request");
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[0]["details"]["url"], "https://127.0.0.2/vornnet/82_clientfile_md5.ini");
  EXPECT_EQ(records[1]["details"]["url"], "http://127.0.0.2/vornnet/82_clientfile_md5.ini");
  EXPECT_EQ(records[6]["details"]["url"], "https://127.0.0.2/vornnet/82_clientfile.ini");
  EXPECT_EQ(records[0]["details"]["http_status"], 404);
  // 22 is curl's exit code for an HTTP error status when it was told to fail on one.
  EXPECT_EQ(records[0]["details"]["curl_exit_code"], 22);
  EXPECT_EQ(log_records("delivery.package.clientfile_miss").back()["details"]["attempts"], 12);
  EXPECT_EQ(requests("GET").size(), 12u);

  // The repeated host is asked once: 2 names x 2 distinct hosts x 2 schemes = 8.
  settings_->cdn.domains = {"127.0.0.2/", "127.0.0.2/", "127.0.0.4/"};
  EXPECT_FALSE(fetch_clientfile_index(settings_->cdn, "t2").value());
  EXPECT_EQ(log_records("delivery.package.clientfile_miss").back()["details"]["attempts"], 8);

  // A host that does not answer gives curl's "000": status 0, not null.
  settings_->cdn.domains = {"127.0.0.9/", "127.0.0.2/", "127.0.0.4/"};
  EXPECT_FALSE(fetch_clientfile_index(settings_->cdn, "t3").value());
  auto last = log_records("delivery.package.clientfile_request");
  // The first two runs left 12 + 8 = 20 records, so index 20 is the first request of this third
  // run.
  EXPECT_EQ(last[20]["details"]["domain"], "127.0.0.9/");
  EXPECT_EQ(last[20]["details"]["http_status"], 0);
}

// The index is served by one listener and the package by another, so a hit needs both searches to
// move on past hosts that lack the file. The spaces around the name and the MD5 in the index line
// must be dropped on the way.
TEST_F(CdnWorld, IndexHitIsProbedAndSigned) {
  const std::string md5(32, 'e');
  start(scenario({text_file("/vornnet/82_clientfile_md5.ini", " Ardenthero_v202601011.zip | " + md5 + "\n",
                             {"http://127.0.0.3"}),
                   package_file("Ardenthero_v202601011.zip", {"http://127.0.0.4"})}));
  // This text is no download address. It is logged as invalid and the resolution carries on with
  // the index instead of failing.
  auto source = resolve_package_source(settings_->cdn, "t", std::string("legacy-dock"));
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->resolution, "clientfile");
  EXPECT_EQ(source->file_name, "Ardenthero_v202601011.zip");
  EXPECT_EQ(source->md5, md5);
  EXPECT_EQ(source->total_bytes, package_size());
  EXPECT_TRUE(source->url.starts_with("http://127.0.0.4/Ardenthero_v202601011.zip?redir_data=")) << source->url;
  // The index sits on the second host's http listener: https and http on the first host miss,
  // https on the second misses, and the fourth request hits.
  EXPECT_EQ(log_records("delivery.package.clientfile_request").size(), 4u);
  EXPECT_EQ(log_records("delivery.package.custom_url_invalid").size(), 1u);
  // Probes of other hosts are journaled too, so one HEAD that reached the package's listener with
  // an accepted signature is enough.
  bool signed_ok = false;
  for (auto& r : requests("HEAD")) signed_ok |= r["listener"] == "http://127.0.0.4" && r["redir_data"] == "ok";
  EXPECT_TRUE(signed_ok);
}

TEST_F(CdnWorld, DateScanTakesTheFirstHitInListOrder) {
  using namespace std::chrono;
  // A fixed noon in a leap year makes the scanned names predictable: 2024-02-29 with n = 0 gives
  // v202402290.
  set_clock_for_testing([] { return sys_days(year{2024} / 3 / 1) + hours(12); });
  // Candidate 12 (2024-02-29, n = 0) answers a second late; candidate 13
  // (2024-02-28, n = 5) at once: the earlier one in the list wins.
  start(scenario({package_file("Ardenthero_v202402290.zip"), package_file("Ardenthero_v202402285.zip")},
                 {fault("/Ardenthero_v202402290.zip", "delay", {{"method", "HEAD"}, {"delay_ms", 700}})}));
  // Without a custom address and with no index file in the scenario, both earlier stages yield
  // nothing and the date scan decides.
  auto source = resolve_package_source(settings_->cdn, "t", std::nullopt);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->resolution, "date_scan");
  EXPECT_EQ(source->file_name, "Ardenthero_v202402290.zip");
  EXPECT_NE(source->url.find("/Ardenthero_v202402290.zip?redir_data="), std::string::npos) << source->url;
  const auto plan = log_records("delivery.package.date_scan_plan").at(0)["details"];
  // Thirty days before 2024-03-01, counted across the 29 days of that February.
  EXPECT_EQ(plan["start_date"], "2024-01-31");
  EXPECT_EQ(plan["batch_count"], 12);
  // Twelve batches were planned but one ran: the scan stops after the batch that holds a hit, and
  // both candidates lie in the first.
  EXPECT_EQ(log_records("delivery.package.date_scan_batch").size(), 1u);
}

// A pause during the resolution is seen between its requests: against a CDN
// that answers each request late, the resolution ends after the request under
// way instead of walking every index, date and host.
TEST_F(CdnWorld, APauseEndsTheResolutionBetweenRequests) {
  // The delay of 1.5 seconds is long against the 20 ms polling below, so the flag is set while the
  // index stage is still running.
  start(scenario({}, {fault("/vornnet/82_clientfile_md5.ini", "delay", {{"delay_ms", 1500}}),
                      fault("/vornnet/82_clientfile.ini", "delay", {{"delay_ms", 1500}})}));
  auto flag = new_cancel_flag();
  auto run = std::async(std::launch::async, [&] { return resolve_package_source(settings_->cdn, "t", std::nullopt, flag); });
  // Bounds the wait for a first sign of a request. If none comes, the flag is set all the same and
  // the checks below decide.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (log_records("delivery.package.clientfile_request").empty() && cdn_->journal().empty() &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  flag->store(true);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "任务已暂停或取消。");
  // One request may have ended and the next begun before the flag was seen, hence two at most,
  // against twelve for a full index stage.
  EXPECT_LE(cdn_->journal().size(), 2u);
  // The flag must be noticed inside the index stage, not merely before the next one starts.
  EXPECT_TRUE(log_records("delivery.package.date_scan_start").empty());
}

TEST_F(CdnWorld, CustomUrlIsSignedAndProbed) {
  start(scenario({package_file("Ardenthero_v202601011.zip")}));
  // The blanks and the "url:" prefix are taken off before use. The address already has a query, so
  // the signature is joined with "&"; an address without one gets "?".
  auto custom = resolve_package_source(settings_->cdn, "t", std::string(" url:https://127.0.0.3/Ardenthero_v202601011.zip?k=1 "));
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(custom->resolution, "custom_url");
  EXPECT_EQ(custom->total_bytes, package_size());
  EXPECT_TRUE(custom->url.starts_with("https://127.0.0.3/Ardenthero_v202601011.zip?k=1&redir_data="));
  const auto record = log_records("delivery.package.custom_url").at(0)["details"];
  EXPECT_EQ(record["exists"], true);
  EXPECT_EQ(record["signed"], true);
  EXPECT_EQ(record["http_status"], 200);
  // A CDN host alone is not enough: a path that ends in a folder has no package name and is
  // refused.
  EXPECT_EQ(resolve_package_source(settings_->cdn, "t", std::string("https://127.0.0.3/dir/")).error(),
            "自定义下载地址必须指向 Ardenthero_*.zip。");
  // Not a CDN host: used unsigned, although it does not exist.
  auto other = resolve_package_source(settings_->cdn, "t", std::string("http://127.0.0.5/Ardenthero_v1.zip"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->url, "http://127.0.0.5/Ardenthero_v1.zip");
  // For a foreign host the failed probe is a warning in the log, while the resolution itself
  // succeeds.
  EXPECT_EQ(log_records("delivery.package.custom_url").at(1)["level"], "warning");
}

TEST_F(CdnWorld, HeadProbeTakesTheFinalReply) {
  // substr(16) cuts the scheme and host, 7 + 9 characters, and leaves a location relative to the
  // host with the signature still in its query.
  const std::string signed_target = sign_download_url(settings_->cdn, "http://127.0.0.2/Ardenthero_v1.zip");
  // The redirect carries a content length of 7, so a probe that read the first reply's headers
  // would report 7 bytes instead of the package's size.
  start(scenario({package_file("Ardenthero_v1.zip")},
                 {fault("/moved.zip", "redirect",
                        {{"status", 302}, {"location", signed_target.substr(16)}, {"content_length", 7}}),
                  fault("/head-refused.zip", "status", {{"status", 405}})}));
  // bytes is compared only where it is set; the refused and missing files leave the size
  // unchecked.
  struct Case {
    const char* url;
    bool exists;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"http://127.0.0.2/moved.zip", true, 200, package_size()},
      {"http://127.0.0.2/head-refused.zip", false, 405, std::nullopt},
      {"http://127.0.0.2/missing.zip", false, 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto probe = curl_head_size(c.url, 3);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->exists, c.exists);
    EXPECT_EQ(probe->http_status, c.status);
    if (c.bytes) {
      EXPECT_EQ(probe->total_bytes, c.bytes);
    }
    // Unlike the index requests, a probe exits with 0 on 404 and 405 as well: the status alone
    // tells whether the file exists.
    EXPECT_EQ(probe->curl_exit_code, 0);
  }
  // The same file without a signature. The probe still returns a value, since a refusal is an
  // answer and not a failure to ask.
  auto unsigned_probe = curl_head_size("http://127.0.0.2/Ardenthero_v1.zip", 3);
  ASSERT_TRUE(unsigned_probe);
  EXPECT_EQ(unsigned_probe->http_status, 403);  // the double wants redir_data on packages
}

TEST_F(CdnWorld, PauseKillsCurlAndTheResumeStartsAtTheBytesOnDisk) {
  // At 400,000 bytes a second the package takes nearly 8 seconds, which leaves time to pause
  // midway. times = 1 slows the first GET only, so the resumed one runs at full speed.
  start(scenario({package_file("Ardenthero_v1.zip")},
                 {fault("/Ardenthero_v1.zip", "throttle", {{"method", "GET"}, {"times", 1}, {"bytes_per_sec", 400000}})}));
  // The task starts at progress 4, so a higher value can only come from bytes that arrived.
  const auto id = add_task(DeliveryTaskStatus::Downloading, 4);
  const fs::path partial = box_.root() / "dl" / "Ardenthero_v1.zip.temp";
  fs::create_directories(partial.parent_path());
  const auto source = source_for("Ardenthero_v1.zip", package_size());
  auto flag = new_cancel_flag();
  auto run = std::async(std::launch::async, [&] { return download_package(services_, *state_, id, source, partial, flag); });
  // Pause once a pass has measured a speed and moved the progress past its
  // start (bounded, for loaded machines: the first speed can come before a
  // whole percent has arrived).
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Both signs must be in one event. A missing or non-numeric progress_rate is ruled out before it
  // is read as a number.
  auto measured = [&] {
    for (const auto& e : events()) {
      const auto rate = e.payload.find("progress_rate");
      const bool moved = rate != e.payload.end() && rate->is_number() && rate->get<double>() > 4.0;
      if (e.payload.value("speed_bytes_per_sec", 0) > 0 && moved) return true;
    }
    return false;
  };
  while (!measured() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(measured());
  flag->store(true);
  const auto paused_at = Clock::now();
  auto result = run.get();
  // Far below the time of the whole throttled transfer, so the call has to end by stopping curl,
  // not by waiting for it.
  EXPECT_LT(Clock::now() - paused_at, std::chrono::milliseconds(1800));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), IsCancelled());
  const auto on_disk = fs::file_size(partial);
  // A partial file that is neither empty nor complete is what makes the resume below a real one.
  EXPECT_GT(on_disk, 0u);
  EXPECT_LT(on_disk, package_size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fs::file_size(partial), on_disk);  // nobody writes on
  // The pause keeps the last progress and speed on the task. The speed is cleared only by the
  // finished download, as checked at the end.
  EXPECT_GT(task(id).progress_rate, 4.0);
  EXPECT_GT(task(id).speed_bytes_per_sec.value_or(0), 0u);

  // The first flag stays set, so the second run needs one of its own.
  auto resumed = download_package(services_, *state_, id, source, partial, new_cancel_flag());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(vornw::testing::slurp(partial), vornw::testing::slurp(package_));
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  // The range begins exactly at the size measured after the pause: no byte is skipped or fetched
  // twice.
  EXPECT_EQ(gets[1]["range_start"], on_disk);
  // 84 is where a finished download leaves the progress; the remainder up to 100 is not the
  // download's.
  EXPECT_EQ(task(id).progress_rate, 84.0);
  EXPECT_EQ(task(id).total_bytes, package_size());
  EXPECT_FALSE(task(id).speed_bytes_per_sec);
}

// A transfer cut or stalled midway, or a reply that ends cleanly before the
// package's size (a server or proxy that closed it early, an empty reply), is
// continued from the bytes on disk: the package crosses the wire once in all
// (give or take one send piece of the double), whether its size is known or not.
TEST_F(CdnWorld, ACutOrStallIsContinuedFromTheBytesOnDisk) {
  // at is the fraction of the package sent before the fault strikes. size_known decides whether
  // the download is told the total or has to do without it.
  struct Case {
    const char* name;
    const char* fault;
    double at;
    bool size_known;
  };
  const Case cases[] = {
      {"cut at 40 %", "cut", 0.4, true},
      {"cut at 90 %", "cut", 0.9, true},
      {"cut at 40 %, size unknown", "cut", 0.4, false},
      {"stall at 40 %", "stall", 0.4, true},
      {"a reply that ends cleanly at 40 %", "short", 0.4, true},
      {"an empty reply", "short", 0.0, true},
  };
  // The double holds a stalled reply for 3 seconds and the download gives up after 1, so it is the
  // download's own stall limit that ends the first request.
  settings_->download_stall_secs = 1;
  settings_->curl_retry_delay_secs = 1;
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(scenario({package_file("Ardenthero_v1.zip")},
                   {fault("/Ardenthero_v1.zip", c.fault,
                          {{"method", "GET"}, {"times", 1}, {"at_fraction", c.at}, {"stall_ms", 3000}})}));
    const auto id = add_task(DeliveryTaskStatus::Downloading);
    const fs::path partial = box_.root() / "Ardenthero_v1.zip.temp";
    // The rounds share one path; a file left from the round before would be taken for a complete
    // or partial download.
    fs::remove(partial);
    auto flag = new_cancel_flag();
    auto run = std::async(std::launch::async, [&] {
      return download_package(services_, *state_, id,
                              source_for("Ardenthero_v1.zip", c.size_known ? std::optional(package_size()) : std::nullopt),
                              partial, flag);
    });
    // A download held for good is ended here, so the test fails instead of hanging.
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) flag->store(true);
    auto result = run.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(vornw::testing::slurp(partial), vornw::testing::slurp(package_));
    // The stalled request is journaled once the double lets it go: wait for it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (requests("GET").size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 2u);
    // A stalled request can be journaled after the one that followed it, so journal order is not
    // request order. The request without a range was the first; if neither has one, they compare
    // equal.
    std::sort(gets.begin(), gets.end(), [](const json& a, const json& b) { return a["range_start"].is_null() && !b["range_start"].is_null(); });
    // 0.4 x 3,145,728 is 1,258,291.2, cut to 1,258,291 bytes; the empty reply gives 0.
    const auto cut_at = static_cast<std::uint64_t>(c.at * static_cast<double>(package_size()));
    EXPECT_EQ(gets[0]["bytes_sent"], cut_at);
    // Nothing on disk: the next request asks for the whole file again.
    EXPECT_EQ(gets[1]["range_start"], cut_at > 0 ? json(cut_at) : json(nullptr)) << gets[1].dump();
    EXPECT_EQ(gets[1]["status"], cut_at > 0 ? 206 : 200);
    std::uint64_t sent = 0;
    for (const auto& g : gets) sent += g["bytes_sent"].get<std::uint64_t>();
    // The slack of 1 MiB still catches a restart: a cut at 40 % followed by a full download would
    // send 4,404,019 bytes, above the limit of 4,194,304.
    EXPECT_LE(sent, package_size() + (1u << 20));
    // Going on after an empty reply counts as a continuation as well, although its next request
    // has no range.
    EXPECT_EQ(log_records("delivery.download.retry").back()["details"]["restart_from_zero"], false);
  }
}

// A server that will not continue a partial file, because it ignores the
// range (curl exits 33) or answers 416 to every ranged request: the partial
// file goes and the download starts again at byte 0, so it ends.
TEST_F(CdnWorld, AServerThatWillNotResumeGetsTheWholeFileAgain) {
  // The fault is a whole JSON object here because the cases differ in kind and parameters, not
  // just in a fraction. None sets times, so the server never changes its mind; the 416 applies to
  // ranged requests alone, which leaves the restart a way through.
  struct Case {
    const char* name;
    json fault;
    bool size_known;
  };
  const Case cases[] = {
      {"range ignored", fault("/Ardenthero_v1.zip", "ignore_range", {{"method", "GET"}}), true},
      {"range ignored, size unknown", fault("/Ardenthero_v1.zip", "ignore_range", {{"method", "GET"}}), false},
      {"always 416", fault("/Ardenthero_v1.zip", "status", {{"method", "GET"}, {"ranged", true}, {"status", 416}}),
       true},
  };
  settings_->curl_retry_delay_secs = 1;
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(scenario({package_file("Ardenthero_v1.zip")}, {c.fault}));
    const auto id = add_task(DeliveryTaskStatus::Downloading);
    const fs::path partial = box_.root() / "Ardenthero_v1.zip.temp";
    // The first 1,048,576 bytes of the real package. The data on disk is good, so it is the
    // server's refusal alone that forces the restart.
    vornw::testing::put(partial, vornw::testing::slurp(package_).substr(0, package_size() / 3));
    auto result = download_package(services_, *state_, id,
                                   source_for("Ardenthero_v1.zip", c.size_known ? std::optional(package_size()) : std::nullopt),
                                   partial, new_cancel_flag());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(vornw::testing::slurp(partial), vornw::testing::slurp(package_));
    const auto gets = requests("GET");
    // One ranged request is refused and one plain request delivers everything; a loop of further
    // ranged attempts would show up here.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0]["range_start"], package_size() / 3);
    EXPECT_TRUE(gets[1]["range_start"].is_null()) << gets[1].dump();
    EXPECT_EQ(log_records("delivery.download.retry").back()["details"]["restart_from_zero"], true);
  }
}

// A refusing CDN: curl tries as often as the settings say, then the run fails with its exit code.
TEST_F(CdnWorld, ARefusalIsTriedAsOftenAsTheSettingsSay) {
  // 503 is among the statuses that curl's own retry option treats as passing, so the repeats
  // happen within one curl run.
  start(scenario({package_file("Ardenthero_v1.zip")},
                 {fault("/Ardenthero_v1.zip", "status", {{"method", "GET"}, {"status", 503}})}));
  settings_->curl_retries = 2;
  settings_->curl_retry_delay_secs = 1;
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  auto result = download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", package_size()),
                                 box_.root() / "Ardenthero_v1.zip.temp", new_cancel_flag());
  ASSERT_FALSE(result);
  // The caller sees a failure of the Retry kind with curl's last exit code in its text.
  EXPECT_THAT(result.error(), IsFailure(FailureKind::Retry, "下载失败，curl 退出码 22"));
  EXPECT_EQ(requests("GET").size(), 3u);  // the first try and two retries
}

// A CDN host with nothing listening refuses the connection: curl retries that
// too, then the run fails with curl's connection code.
TEST_F(CdnWorld, AClosedPortIsTriedAsOftenAsTheSettingsSayThenFails) {
  start(scenario({package_file("Ardenthero_v1.zip")}));
  // A port with nothing listening, on another loopback address of this private network.
  const int port = vornw::testing::unused_loopback_port();
  // Port 0 stands for no free port found; the test would mean nothing without one.
  ASSERT_NE(port, 0);
  // Left unsigned, as no server will ever read it.
  const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/Ardenthero_v1.zip";
  settings_->curl_retries = 2;
  settings_->curl_retry_delay_secs = 1;
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  // Refused connections leave no trace in the double's journal, so the elapsed time has to show
  // that the retries took place.
  const auto started = Clock::now();
  auto result = download_package(services_, *state_, id,
                                 PackageSource{"Ardenthero_v1.zip", url, "date_scan", package_size(), std::nullopt},
                                 box_.root() / "Ardenthero_v1.zip.temp", new_cancel_flag());
  const auto took = Clock::now() - started;
  ASSERT_FALSE(result);
  // 7 is curl's exit code for a failed connection.
  EXPECT_THAT(result.error(), IsFailure(FailureKind::Retry, "下载失败，curl 退出码 7"));
  EXPECT_GE(took, std::chrono::seconds(2)) << "the two retries wait a second each";
  EXPECT_TRUE(requests("GET").empty());
}

// A complete partial file of unknown size is refused with 416 on every
// attempt; the size probe settles it.
TEST_F(CdnWorld, CompletePartialFileOfUnknownSizeEnds) {
  start(scenario({package_file("Ardenthero_v1.zip")}));
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  const fs::path partial = box_.root() / "Ardenthero_v1.zip.temp";
  // The resume would begin at byte 3,145,728, one past the last byte of the file, which no server
  // can satisfy.
  fs::copy_file(package_, partial);
  // With the size left out the download cannot tell from the file alone that it is complete, which
  // is what brings on the 416 and the probe.
  auto result = download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", std::nullopt), partial,
                                 new_cancel_flag());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(task(id).progress_rate, 84.0);
  EXPECT_EQ(fs::file_size(partial), package_size());
}

// Larger than the remote file and of unknown size: deleted, and the download
// starts afresh.
TEST_F(CdnWorld, OversizedPartialFileOfUnknownSizeIsDeleted) {
  start(scenario({package_file("Ardenthero_v1.zip")}));
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  const fs::path partial = box_.root() / "Ardenthero_v1.zip.temp";
  // Five bytes too many, 3,145,733 in all. The leading bytes are right, so only the comparison
  // with the remote size reveals that the file cannot be used.
  vornw::testing::put(partial, vornw::testing::slurp(package_) + "extra");
  settings_->curl_retry_delay_secs = 1;
  auto result = download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", std::nullopt), partial,
                                 new_cancel_flag());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(vornw::testing::slurp(partial), vornw::testing::slurp(package_));
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  // Both halves of the path are visible here: the ranged request is refused, then a request
  // without a range fetches the whole file.
  EXPECT_EQ(gets[0]["status"], 416);
  EXPECT_TRUE(gets[1]["range_start"].is_null()) << gets[1].dump();
}

TEST_F(CdnWorld, SizeMismatchKeepsTheFileAndCacheChecksSkipCurl) {
  start(scenario({package_file("Ardenthero_v1.zip")}));
  settings_->download_pass_interval = std::chrono::milliseconds(200);
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  const fs::path partial = box_.root() / "Ardenthero_v1.zip.temp";
  // The server delivers its whole file, but the source promises 10 bytes more. The transfer itself
  // succeeds, so the mismatch comes from comparing sizes afterwards.
  auto result = download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", package_size() + 10), partial,
                                 new_cancel_flag());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(),
              IsFailure(FailureKind::Retry,
                        fmt::format("下载文件大小不匹配，local={}, remote={}", package_size(), package_size() + 10)));
  // The file stays on disk, and the next step uses it: with the right size it counts as complete.
  EXPECT_EQ(fs::file_size(partial), package_size());

  // Exactly the expected size: no curl, 84 at once, also with the flag set.
  const auto before = requests("GET").size();
  auto flag = new_cancel_flag();
  // A flag that is already set proves that the size check comes before the check for a pause.
  flag->store(true);
  ASSERT_TRUE(download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", package_size()), partial, flag));
  EXPECT_EQ(requests("GET").size(), before);
  EXPECT_EQ(task(id).progress_rate, 84.0);
  EXPECT_EQ(log_records("delivery.download.complete_cache").size(), 1u);

  // No curl on PATH: the lookup text, logged as spawn_failed.
  set_path_reader_for_testing([] { return std::optional<std::string>(); });
  // With no file and no size nothing can be settled from disk, so the download has to look for
  // curl.
  fs::remove(partial);
  EXPECT_THAT(download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", std::nullopt), partial,
                               new_cancel_flag())
                  .error(),
              IsFailure(FailureKind::Retry, "未找到 curl 下载器，请确认系统 PATH 可访问 curl。"));
  set_path_reader_for_testing(nullptr);
  EXPECT_EQ(log_records("delivery.download.spawn_failed").size(), 1u);
}

// Every curl the download starts holds its standard streams and no other
// descriptor of the shell: a curl placed first on PATH records what it was
// given, then runs the real one.
TEST_F(CdnWorld, CurlHoldsOnlyTheStandardStreams) {
  start(scenario({package_file("Ardenthero_v1.zip")}));
  const fs::path record = box_.root() / "curl-fds.txt";
  // Resolved before PATH is replaced and written into the script as a full path; otherwise the
  // script would find and start itself.
  const auto real = platform::find_program("curl");
  ASSERT_TRUE(real.has_value());
  // Listing the folder opens a descriptor of its own, which is closed again before fstat tries it
  // and so drops out. The file is opened for appending to get a line for each start, and execv
  // keeps the process, so the download goes on watching the same child.
  const fs::path wrapper = box_.write("bin/curl", "#!/usr/bin/python3\n"
                                                  "import os, sys\n"
                                                  "fds = []\n"
                                                  "for name in os.listdir('/proc/self/fd'):\n"
                                                  "    try:\n"
                                                  "        os.fstat(int(name))\n"
                                                  "        fds.append(int(name))\n"
                                                  "    except OSError:\n"
                                                  "        pass\n"
                                                  "with open('" + record.string() + "', 'a') as out:\n"
                                                  "    out.write(' '.join(map(str, sorted(fds))) + '\\n')\n"
                                                  "os.execv('" + real->string() + "', ['curl'] + sys.argv[1:])\n");
  ::chmod(wrapper.c_str(), 0755);
  // find_curl_exe takes the first hit, so the script's folder has to come before the old PATH. An
  // unset PATH adds an empty string.
  const std::string path = wrapper.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  set_path_reader_for_testing([path] { return std::optional<std::string>(path); });
  // What the shell holds open without close-on-exec: a plain descriptor and
  // a socket pair of the kind libcurl keeps.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Made without SOCK_CLOEXEC, so a plain fork and exec would pass both ends on to curl.
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  const fs::path partial = box_.root() / "Ardenthero_v1.zip.temp";
  auto result = download_package(services_, *state_, id, source_for("Ardenthero_v1.zip", package_size()), partial,
                                 new_cancel_flag());
  // The reader is restored and the descriptors are closed before the first check on the result, so
  // a failed ASSERT cannot leave them behind for other tests.
  set_path_reader_for_testing(nullptr);
  for (int fd : {leaked, pair[0], pair[1]}) ::close(fd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fs::file_size(partial), package_size());
  const std::string lines = vornw::testing::slurp(record);
  // Without this check an empty record would pass, as the loop below would have no line to
  // compare.
  ASSERT_FALSE(lines.empty()) << "the download did not start the curl on PATH";
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line, "0 1 2");
}

// curl is started with a parent-death signal: when the thread (here the
// whole process) that started it ends, curl ends too and writes no more.
TEST_F(CdnWorld, CurlDiesWithTheShell) {
  // At 100,000 bytes a second the package needs about 31 seconds, so curl cannot have finished by
  // itself when the shell goes away.
  start(scenario({package_file("Ardenthero_v1.zip")},
                 {fault("/Ardenthero_v1.zip", "throttle", {{"bytes_per_sec", 100000}})}));
  int pipe_fds[2];
  // curl is a grandchild of the test, so its process id has to come back through a pipe.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const fs::path partial = box_.root() / "orphan.temp";
  const std::string url = source_for("Ardenthero_v1.zip", std::nullopt).url;
  // The child leaves through _exit on each path, so neither the fixture's cleanup nor the test
  // framework runs a second time in it. Codes 2 and 3 tell a failed lookup from a failed start.
  const pid_t shell = ::fork();
  if (shell == 0) {
    auto command = find_curl_exe();
    if (!command) ::_exit(2);
    command->args = {"--silent", "--output", partial.string(), url};
    auto child = platform::start_process(*command);
    if (!child) ::_exit(3);
    const int pid = (*child)->pid();
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    // Gives curl time to connect and begin writing before its parent ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::_exit(0);  // the shell crashes away
  }
  ::close(pipe_fds[1]);
  int curl_pid = 0;
  // The parent's own write end is closed by now, so a child that dies early makes read return 0
  // instead of blocking for good.
  ASSERT_EQ(::read(pipe_fds[0], &curl_pid, sizeof curl_pid), static_cast<ssize_t>(sizeof curl_pid));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(shell, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto end = Clock::now() + std::chrono::seconds(3);
  bool gone = false;
  // Once orphaned, curl may linger as a zombie until it is reaped, and that counts as gone. In the
  // stat file the state follows the name in parentheses, hence the search for ") Z "; an empty
  // text means the entry has vanished.
  while (Clock::now() < end && !gone) {
    std::ifstream stat_file("/proc/" + std::to_string(curl_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), {});
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // The file may not exist if curl ended before its first write; that counts as size 0.
  const auto size = fs::exists(partial) ? fs::file_size(partial) : 0;
  // A curl still alive would add about 40,000 bytes in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fs::exists(partial) ? fs::file_size(partial) : 0, size);
  // A complete file would mean that curl finished its work rather than ended with its parent.
  EXPECT_LT(size, package_size());
}

}  // namespace
