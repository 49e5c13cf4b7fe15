// The HTTP downloader and the system download against the update service of
// the loopback double, with curl fetching the same URLs as the reference.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/support/launcher/http_trickle_server.h"
#include "launcher/inet_download.h"
#include "launcher/update_file.h"
#include "launcher/update_xml.h"
#include "testkit/support/launcher/test_support.h"
#include "launcher/url_download.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher {
namespace {

using nlohmann::json;
using testing::pattern_bytes;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

// 2 full blocks and a part.
const std::string kA = pattern_bytes(20000, 1);
// One full 8192-byte block and 808 bytes more, while kGbk fits inside a single block and so
// reaches the disk only through the flush after the transfer.
const std::string kExe = pattern_bytes(9000, 2);
const std::string kGbk = pattern_bytes(300, 3);
// A blank, and 乗 (81 5C) whose trail byte is a backslash, in the names.
const std::string kExeName = "Vorn.net Launcher.exe";
// The doubled backslash after D0 is the separator between folder and file; the 5C after 81 belongs
// to the character. A clean-up that turned backslashes into slashes byte by byte would split the
// file name in two, which the targets checked in UrlCleanUpAndCurlAsReference would show.
const std::string kGbkName = "\xD6\xD0\\\x81\x5C.dat";

// Every report as (total, done); asks to stop once `stop_after` reports came.
struct RecordedProgress final : Progress {
  // Guards calls, and stop_after where stop_requested reads it.
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  // At SIZE_MAX the count of reports does not reach it in practice, so a test that does not set it
  // gets no stop.
  std::size_t stop_after = SIZE_MAX;
  // Narrowing to 32 bits lets the tests compare with plain pairs. A missing total is recorded as
  // 0, which is also how the downloader holds a length that was not announced.
  Status report(std::uint64_t done, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(static_cast<std::uint32_t>(total.value_or(0)), static_cast<std::uint32_t>(done));
    return {};
  }
  // Download asks this once per turn of its loop, after curl has run, so a block flushed in that
  // turn already counts: with stop_after at 1 the first full block ends the transfer.
  bool stop_requested() override {
    std::lock_guard lock(mutex);
    return calls.size() >= stop_after;
  }
};
// Shared by the tests of this program. SetUp empties only the calls, so a test that changes
// stop_after has to put it back itself.
RecordedProgress progress;

// Publishes a small update tree, serves it from a loopback double and holds settings whose waits
// are shorter than the delays the faults inject. A test swaps the double's scenario to choose a
// fault, then downloads through url() into local().
class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::UpdateFixture fixture;
    fixture.platform_files = {{"Vorn.net\\bin\\a.dll", kA}, {kExeName, kExe}, {kGbkName, kGbk}};
    testkit::publish_update_fixture(work_.path() / "tree", fixture);
    double_ = std::make_unique<testkit::ServicesDouble>(work_.path() / "double", scenario(json::array()));
    // Both waits must stay below the faults they are meant to catch: 700 ms against the 1500 ms
    // header delay, and 1 s against body stalls of 2000 and 2500 ms.
    settings_.header_timeout = std::chrono::milliseconds(700);
    settings_.stall_time = std::chrono::seconds(1);
    settings_.ca_file = double_->ca_file().string();
    system_.stall_time = std::chrono::seconds(1);
    system_.ca_file = settings_.ca_file;
    std::lock_guard lock(progress.mutex);
    progress.calls.clear();
  }

  // Mirror "m" serves the published tree; "gone" exists to be switched off through down. Setting a
  // new scenario replaces the faults of the previous case, so an empty array brings back plain
  // answers.
  json scenario(json faults, bool down = false) const {
    return {{"update",
             {{"mirrors", {{"m", {{"root", (work_.path() / "tree").string()}}}, {"gone", {{"down", down}, {"root", "/"}}}}},
              {"faults", faults}}}};
  }

  // The launcher's form of a file URL: backslashes below the base.
  std::string url(const std::string& name, const std::string& mirror = "m") const {
    // The base keeps its forward slashes and only the part below it has backslashes, so Download
    // has to cope with both in one URL.
    return double_->http_url("/update/" + mirror) + "\\xclient_unpack\\" + name;
  }
  // SetUp does not create the "local" folder. A download creates it once a good status has
  // arrived; a test that puts a file there first must make the folder itself or come after such a
  // download.
  std::string local(const std::string& name) const { return (work_.path() / "local" / name).string(); }

  // Members are destroyed in reverse order, so the double, whose files lie under this folder, goes
  // before the folder does.
  testkit::TempDir work_;
  std::unique_ptr<testkit::ServicesDouble> double_;
  InetDownloadSettings settings_;
  SystemDownloadSettings system_;
};

// Runs one downloader per case over a file that already holds "old", then checks the result code
// together with what became of that file, since the two are decided in different places: on_header
// refuses a status before start_body unlinks the old file, and Download decides at its end whether
// a partial file stays.
TEST_F(HttpDownload, ResultsAgainstTheDouble) {
  struct Case {
    const char* name;
    json fault;  // for the path Vorn.net/bin/a.dll; null: none
    std::uint32_t result;
    const char* content;  // "new", "old" (the file that was there stays), "prefix" (what arrived of the body)
    // False means the answer announces no length: the reports then carry total 0, and Download
    // skips its comparison of received against announced bytes.
    bool length_known = true;
  };
  // The cut and the stall share a result code but not an outcome. After a cut curl reports an
  // error, no bound was hit and the partial file stays. After 8192 bytes and then 2000 ms of
  // silence, the 1 s stall_time sets by_limit and the file is unlinked.
  const std::vector<Case> cases = {
      {"200", nullptr, kInetOk, "new"},
      {"206 to a plain request", {{"do", "partial"}}, kInetOk, "new"},
      {"302 is not followed", {{"do", "redirect"}, {"location", "/update/m/xclient_unpack/Vorn.net%20Launcher.exe"}},
       kInetBadStatus, "old"},
      {"404 keeps the old file", {{"do", "raw"}, {"status", 404}, {"body", "not here"}}, kInetBadStatus, "old"},
      {"no Content-Length", {{"do", "no_length"}}, kInetOk, "new", false},
      {"body cut short", {{"do", "cut"}, {"after_bytes", 10000}}, kInetBodyBrokenOff, "prefix"},
      // A stall is refused by a bound: what arrived goes with it.
      {"body stalls", {{"do", "stall_body"}, {"after_bytes", 8192}, {"stall_ms", 2000}}, kInetBodyBrokenOff, "removed"},
      {"corrupt bytes are not checked here", {{"do", "corrupt"}, {"at", 5}, {"count", 3}}, kInetOk, "corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json faults = json::array();
    // The null test keeps the first case free of faults; the path is added here because the cases
    // share it. It has forward slashes, as the request does once the URL has been converted.
    if (!c.fault.is_null()) {
      json f = c.fault;
      f["path"] = "m/xclient_unpack/Vorn.net/bin/a.dll";
      faults.push_back(f);
    }
    double_->set_scenario(scenario(faults));
    const std::string path = local("Vorn.net/bin/a.dll");
    fs::create_directories(fs::path(path).parent_path());
    put(path, "old");
    {
      std::lock_guard lock(progress.mutex);
      progress.calls.clear();
    }
    CINetDownLoad downloader(settings_);
    ASSERT_TRUE(downloader.Init());
    // A marker value: Download writes the size only on kInetOk, so a refused download must leave
    // 12345 as it is.
    std::uint32_t size = 12345;
    downloader.SetProgressCallback(&progress);
    const auto result = downloader.Download(url("Vorn.net\\bin\\a.dll").c_str(), path.c_str(), &size);
    EXPECT_EQ(result, c.result);
    const std::string got = slurp(path);
    const std::string content = c.content;
    if (content == "new") {
      EXPECT_TRUE(got == kA) << got.size();
      EXPECT_EQ(size, kA.size());
      std::lock_guard lock(progress.mutex);
      // Two full blocks, the rest, and the final empty read.
      ASSERT_EQ(progress.calls.size(), 4u);
      const std::uint32_t total = c.length_known ? kA.size() : 0;
      // The first two reports come from on_body as the block fills. The third comes from the flush
      // after the transfer, which writes the remaining 20000 - 16384 = 3616 bytes, and the fourth
      // from Download itself once the length has been checked.
      EXPECT_EQ(progress.calls[0], std::make_pair(total, 8192u));
      EXPECT_EQ(progress.calls[1], std::make_pair(total, 16384u));
      EXPECT_EQ(progress.calls[2], std::make_pair(total, 20000u));
      EXPECT_EQ(progress.calls[3], std::make_pair(total, 20000u));
    } else if (content == "old") {
      // The status was refused in on_header, before start_body could unlink the file or open a new
      // one.
      EXPECT_TRUE(got == "old");
      EXPECT_EQ(size, 12345u);
    } else if (content == "removed") {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(downloader.LastEnd().by_limit);
    } else if (content == "prefix") {
      // With neither by_limit nor a write error set, Download leaves the partial file in place for
      // the caller.
      EXPECT_FALSE(downloader.LastEnd().by_limit);
      EXPECT_LT(got.size(), kA.size());
      EXPECT_TRUE(got == kA.substr(0, got.size()));
      // downloaded() counts bytes as blocks are flushed, and the flush at the end adds the part
      // block. Of 10000 bytes received, 8192 are counted from the full block and 1808 from that
      // last flush, the same as in the file.
      EXPECT_EQ(downloader.downloaded(), got.size());
    } else {
      ASSERT_EQ(got.size(), kA.size());
      EXPECT_TRUE(got != kA);
      // The fault changes 3 bytes from offset 5, that is offsets 5 to 7, so from offset 8 on the
      // content must match again.
      EXPECT_TRUE(got.substr(8) == kA.substr(8));
    }
  }
}

// The header deadline abandons the open, after which Download closes its handles and opens new
// ones. The second call therefore works without another Init.
TEST_F(HttpDownload, HeaderStallRenewsTheHandle) {
  // The fault applies once, so the second request for the same path is answered normally.
  double_->set_scenario(scenario(json::array(
      {{{"path", "m/xclient_unpack/Vorn.net/bin/a.dll"}, {"do", "accept"}, {"delay_ms", 1500}, {"times", 1}}})));
  CINetDownLoad downloader(settings_);
  ASSERT_TRUE(downloader.Init());
  const std::string path = local("a.dll");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(downloader.Download(url("Vorn.net\\bin\\a.dll").c_str(), path.c_str(), nullptr), kInetOpenTimedOut);
  // Between the 700 ms deadline and the 1500 ms delay: ending before 1400 ms shows that the
  // deadline ended the call and not the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_FALSE(fs::exists(path));
  std::uint32_t size = 0;
  EXPECT_EQ(downloader.Download(url("Vorn.net\\bin\\a.dll").c_str(), path.c_str(), &size), kInetOk);
  EXPECT_EQ(size, kA.size());
  EXPECT_TRUE(slurp(path) == kA);
  const auto journal = double_->journal("update");
  // The request that timed out is in the journal too, so the retry is the second entry.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["count"], 2);
}

// A loopback server that answers its connections, one each, with the given
// bytes whatever was asked, and then closes them.
class ScriptedHttpServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for url().
  // On failure the constructor returns without a thread, which the destructor allows for.
  explicit ScriptedHttpServer(std::vector<std::string> answers) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread uses listener_ through this, so it starts only after the socket is listening, and
    // the object must stay where it is until the destructor has joined the thread.
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const std::string& answer : answers) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buffer[1024];
        // A request may arrive in pieces, so it is collected until the blank line that ends its
        // headers. If the client closes early the loop ends and the answer is sent regardless.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Closing a socket with unread input can reset the connection and cost the client the
        // answer, so input is drained until the client closes. Until then the next connection is
        // not accepted.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  // Shutting the listener down wakes a thread still blocked in accept. The descriptor is closed
  // only after the join, so that its number cannot be reused while the thread may still pass it to
  // accept.
  ~ScriptedHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(HttpDownload, AnswerAfterAnotherOnTheSameHandle) {
  // The first header line of the second answer continues a header (it starts
  // with a blank): there is no earlier header of that answer to continue,
  // whatever the handle's download before it received.
  const std::string folded_first = "HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 2\r\n\r\nok";
  // The two first answers leave the handle in different ways: one is read to its end, the other is
  // stopped by on_header at its status. Neither drops the kept handle, so the second download runs
  // without a new Init.
  for (const std::string& before : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
                                    std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!")}) {
    SCOPED_TRACE(before);
    ScriptedHttpServer server({before, folded_first});
    // Declared after the server and so destroyed first: closing the handles closes a connection
    // the downloader still holds, which ends the server's drain loop before its destructor joins
    // the thread.
    CINetDownLoad downloader(settings_);
    ASSERT_TRUE(downloader.Init());
    (void)downloader.Download(server.url("/a").c_str(), local("first").c_str(), nullptr);
    // Either refused as malformed or read; the point is that it is read safely.
    const std::uint32_t result = downloader.Download(server.url("/b").c_str(), local("second").c_str(), nullptr);
    // If curl refuses the folded line, the headers never complete and the result is
    // kInetOpenFailed; if it accepts the line, the two-byte body gives kInetOk.
    EXPECT_TRUE(result == kInetOk || result == kInetOpenFailed) << result;
  }
}

TEST_F(HttpDownload, LocalFileAndHandleStates) {
  const std::string a = url("Vorn.net\\bin\\a.dll");
  {
    SCOPED_TRACE("read-only file there");
    const std::string path = local("ro.dll");
    fs::create_directories(fs::path(path).parent_path());
    put(path, "read-only old content");
    ::chmod(path.c_str(), 0444);
    CINetDownLoad downloader(settings_);
    ASSERT_TRUE(downloader.Init());
    // start_body clears the read-only state, unlinks the old file and opens a new one, so mode
    // 0444 does not stop the download.
    EXPECT_EQ(downloader.Download(a.c_str(), path.c_str(), nullptr), kInetOk);
    EXPECT_TRUE(slurp(path) == kA);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
  }
  {
    SCOPED_TRACE("folder is a file");
    // Relies on the block above having created the local folder.
    put(local("plain-file"), "x");
    CINetDownLoad downloader(settings_);
    ASSERT_TRUE(downloader.Init());
    EXPECT_EQ(downloader.Download(a.c_str(), local("plain-file/sub/a.dll").c_str(), nullptr), kInetFolderFailed);
  }
  {
    SCOPED_TRACE("local path is a folder");
    fs::create_directories(local("a-folder/inside"));
    CINetDownLoad downloader(settings_);
    ASSERT_TRUE(downloader.Init());
    // The unlink cannot remove a folder and the open for writing then fails, which start_body
    // reports as kInetFileFailed.
    EXPECT_EQ(downloader.Download(a.c_str(), local("a-folder").c_str(), nullptr), kInetFileFailed);
  }
  {
    SCOPED_TRACE("without Init, after Close, refused port");
    CINetDownLoad downloader(settings_);
    EXPECT_EQ(downloader.Download(a.c_str(), local("n.dll").c_str(), nullptr), kInetOpenFailed);
    ASSERT_TRUE(downloader.Init());
    // With no download running, Close drops the handles at once, and later calls fail until Init
    // opens new ones.
    EXPECT_TRUE(downloader.Close());
    EXPECT_EQ(downloader.Download(a.c_str(), local("n.dll").c_str(), nullptr), kInetOpenFailed);
    ASSERT_TRUE(downloader.Init());
    EXPECT_EQ(downloader.Download("http://127.0.0.1:1/x", local("n.dll").c_str(), nullptr), kInetOpenFailed);
    EXPECT_FALSE(fs::exists(local("n.dll")));
  }
  {
    SCOPED_TRACE("https with and without the test CA");
    const std::string https = double_->https_url("/update/m") + "\\xclient_unpack\\Vorn.net\\bin\\a.dll";
    CINetDownLoad trusting(settings_);
    ASSERT_TRUE(trusting.Init());
    EXPECT_EQ(trusting.Download(https.c_str(), local("s.dll").c_str(), nullptr), kInetOk);
    EXPECT_TRUE(slurp(local("s.dll")) == kA);
    // With no CA file set, curl falls back on its default certificates, which do not include the
    // double's test CA.
    InetDownloadSettings system_cas = settings_;
    system_cas.ca_file.clear();
    // The refusal comes with the handshake; on a busy machine that may take
    // longer than the other cases' short wait for the headers.
    system_cas.header_timeout = std::chrono::seconds(30);
    CINetDownLoad verifying(system_cas);
    ASSERT_TRUE(verifying.Init());
    EXPECT_EQ(verifying.Download(https.c_str(), local("t.dll").c_str(), nullptr), kInetOpenFailed);
  }
  {
    SCOPED_TRACE("mirror down");
    double_->set_scenario(scenario(json::array(), true));
    CINetDownLoad downloader(settings_);
    ASSERT_TRUE(downloader.Init());
    // A switched-off mirror still sends an answer, so the failure is one of status and not of
    // connecting.
    EXPECT_EQ(downloader.Download(url("a.dll", "gone").c_str(), local("d.dll").c_str(), nullptr), kInetBadStatus);
  }
}

TEST_F(HttpDownload, DeadProxyInTheEnvironmentIsNotUsed) {
  const char* old = ::getenv("http_proxy");
  // Copied before setenv runs, because changing the variable can invalidate the pointer getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  CINetDownLoad downloader(settings_);
  ASSERT_TRUE(downloader.Init());
  const auto result = downloader.Download(url("Vorn.net\\bin\\a.dll").c_str(), local("p.dll").c_str(), nullptr);
  if (old) ::setenv("http_proxy", saved.c_str(), 1); else ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(result, kInetOk);
  EXPECT_TRUE(slurp(local("p.dll")) == kA);
}

// A close from another thread ends a running download and drops the handle;
// a progress that asks to stop ends it the same way but keeps the handle.
TEST_F(HttpDownload, CloseFromAnotherThreadEndsTheDownload) {
  for (const bool by_progress : {false, true}) {
    SCOPED_TRACE(by_progress ? "the progress asks to stop" : "Close from another thread");
    double_->set_scenario(scenario(json::array(
        {{{"path", "m/xclient_unpack/Vorn.net/bin/a.dll"}, {"do", "stall_body"}, {"after_bytes", 8192}, {"stall_ms", 2500}}})));
    // A 30 s stall_time lies far beyond the 2500 ms stall, so only the close or the stop request
    // can end the body early.
    InetDownloadSettings patient = settings_;
    patient.stall_time = std::chrono::seconds(30);
    CINetDownLoad downloader(patient);
    ASSERT_TRUE(downloader.Init());
    {
      std::lock_guard lock(progress.mutex);
      progress.calls.clear();
      progress.stop_after = by_progress ? 1 : SIZE_MAX;
    }
    std::thread closer([&] {
      if (by_progress) return;
      // Gives the download time to reach the stalled body. Close then only sets a flag and wakes
      // the poll; Download drops the handles itself on its way out.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      downloader.Close();
    });
    const auto start = std::chrono::steady_clock::now();
    downloader.SetProgressCallback(by_progress ? &progress : nullptr);
    const auto result = downloader.Download(url("Vorn.net\\bin\\a.dll").c_str(), local("c.dll").c_str(), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    closer.join();
    // The global outlives this test, and a limit of 1 left behind would stop later downloads that
    // report to it.
    progress.stop_after = SIZE_MAX;
    downloader.SetProgressCallback(nullptr);
    EXPECT_EQ(result, kInetBodyBrokenOff);
    // Shorter than the 2500 ms stall, so the call cannot have ended by the server resuming the
    // body.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    if (by_progress) {
      std::lock_guard lock(progress.mutex);
      // The 8192 bytes fill exactly one block, so nothing is left for the final flush to report,
      // and the closing report is made only on success.
      ASSERT_EQ(progress.calls.size(), 1u);
      EXPECT_EQ(progress.calls[0], std::make_pair(static_cast<std::uint32_t>(kA.size()), 8192u));
    }
    double_->set_scenario(scenario(json::array()));
    EXPECT_EQ(downloader.Download(url("Vorn.net\\bin\\a.dll").c_str(), local("c.dll").c_str(), nullptr),
              by_progress ? kInetOk : kInetOpenFailed);
  }
}

// A URL with backslashes, a blank and GBK bytes goes out percent-encoded, and
// both downloads give curl's bytes.
TEST_F(HttpDownload, UrlCleanUpAndCurlAsReference) {
  CINetDownLoad downloader(settings_);
  ASSERT_TRUE(downloader.Init());
  for (const auto& [name, bytes] : {std::pair{kExeName, kExe}, std::pair{kGbkName, kGbk}}) {
    SCOPED_TRACE(name);
    const std::string ours = local("ours.bin");
    const std::string system = local("system.bin");
    const std::string theirs = local("curl.bin");
    fs::create_directories(fs::path(ours).parent_path());
    EXPECT_EQ(downloader.Download(url(name).c_str(), ours.c_str(), nullptr), kInetOk);
    EXPECT_EQ(URLDownloadToFileA(nullptr, url(name).c_str(), system.c_str(), 0, nullptr, system_), S_OK);
    // Taken before curl runs, so the last two entries are the downloader's request and then the
    // system download's, which must have the same target.
    const auto journal = double_->journal("update");
    ASSERT_GE(journal.size(), 2u);
    const std::string target = journal[journal.size() - 2]["target"];
    EXPECT_EQ(journal.back()["target"], target);
    EXPECT_EQ(journal[journal.size() - 2]["user_agent"], "vrn Downloader");
    // curl gets the encoded target from the journal, not the raw name, and -f turns an HTTP error
    // into a non-zero exit code.
    auto reference = testing::run({"curl", "-s", "-f", "-o", theirs, double_->http_url(target)});
    ASSERT_EQ(reference.exit_code, 0);
    EXPECT_TRUE(slurp(ours) == bytes);
    EXPECT_TRUE(slurp(ours) == slurp(theirs));
    EXPECT_TRUE(slurp(system) == slurp(theirs));
  }
  const auto journal = double_->journal("update");
  // Two names with three fetches each give six entries, so 0 and 3 are the downloader's own
  // requests.
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[0]["target"], "/update/m/xclient_unpack/Vorn.net%20Launcher.exe");
  EXPECT_EQ(journal[3]["target"], "/update/m/xclient_unpack/%D6%D0/%81%5C.dat");
  // url() keeps the converted but not percent-encoded form of the last URL: separators are
  // slashes, while the GBK bytes, 5C included, stay raw.
  EXPECT_EQ(downloader.url(), url(kGbkName).substr(0, url(kGbkName).find("\\xclient")) + "/xclient_unpack/\xD6\xD0/\x81\x5C.dat");
}

// A body that comes a byte every 200 ms, never quite stalling, ends both HTTP
// fetches once a window (1 s here) has brought less than 1 KiB: the
// downloader's as broken off, the system download's as failed, leaving the
// file that was there.
TEST_F(HttpDownload, ATrickleEndsBothFetches) {
  testing::TrickleServer server(work_.path() / "tree", work_.path() / "trickle", "",
                                std::chrono::milliseconds(200));
  const std::string target = server.url() + "\\xclient_unpack\\Vorn.net\\bin\\a.dll";
  InetDownloadSettings settings = settings_;
  // One byte every 200 ms is about 5 bytes a second, far under 1024, yet each byte renews
  // last_bytes, so the 1 s stall_time does not run out. Only the low-speed bound catches this.
  settings.low_speed = {1024, std::chrono::seconds(1)};
  CINetDownLoad inet(settings);
  ASSERT_TRUE(inet.Init());
  std::uint32_t size = 0;
  EXPECT_EQ(inet.Download(target.c_str(), local("inet.dll").c_str(), &size), kInetBodyBrokenOff);
  // Refused by the slowest transfer: what arrived goes with it.
  EXPECT_TRUE(inet.LastEnd().by_limit);
  EXPECT_FALSE(fs::exists(local("inet.dll")));

  SystemDownloadSettings system;
  // Long enough that a stall cannot explain the failure, which leaves the low-speed window.
  system.stall_time = std::chrono::seconds(30);
  system.low_speed = {1024, std::chrono::seconds(1)};
  // The folder exists because the download above got as far as start_body, which creates it.
  put(local("system.dll"), "old");
  EXPECT_EQ(URLDownloadToFileA(nullptr, target.c_str(), local("system.dll").c_str(), 0, nullptr, system),
            INET_E_DOWNLOAD_FAILURE);
  EXPECT_EQ(slurp(local("system.dll")), "old");
}

// Unlike the HTTP downloader, this one follows redirects and leaves the old file in place when the
// body breaks off or stalls.
TEST_F(HttpDownload, SystemDownload) {
  struct Case {
    const char* name;
    const char* file;  // below xclient_unpack
    json fault;
    HRESULT result;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"200", "Vorn.net/bin/a.dll", nullptr, S_OK, true},
      {"302 is followed", "moved.dll",
       {{"do", "redirect"}, {"location", "/update/m/xclient_unpack/Vorn.net/bin/a.dll"}}, S_OK, true},
      {"404", "Vorn.net/bin/a.dll", {{"do", "raw"}, {"status", 404}}, INET_E_OBJECT_NOT_FOUND, false},
      {"body cut short", "Vorn.net/bin/a.dll", {{"do", "cut"}, {"after_bytes", 1000}}, INET_E_DOWNLOAD_FAILURE, false},
      {"body stalls", "Vorn.net/bin/a.dll", {{"do", "stall_body"}, {"after_bytes", 100}, {"stall_ms", 2500}},
       INET_E_DOWNLOAD_FAILURE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json faults = json::array();
    if (!c.fault.is_null()) {
      json f = c.fault;
      f["path"] = std::string("m/xclient_unpack/") + c.file;
      f["times"] = 1;
      faults.push_back(f);
    }
    double_->set_scenario(scenario(faults));
    const std::string path = local("sys.dll");
    fs::create_directories(fs::path(path).parent_path());
    put(path, "old");
    const std::string target = double_->http_url("/update/m/xclient_unpack/") + c.file;
    EXPECT_EQ(URLDownloadToFileA(nullptr, target.c_str(), path.c_str(), 0, nullptr, system_), c.result);
    EXPECT_EQ(slurp(path) == kA, c.replaced);
    if (!c.replaced) {
      EXPECT_TRUE(slurp(path) == "old");
    }
  }
  EXPECT_EQ(URLDownloadToFileA(nullptr, "http://127.0.0.1:1/x", local("r.dll").c_str(), 0, nullptr, system_),
            INET_E_CANNOT_CONNECT);
  EXPECT_EQ(URLDownloadToFileA(nullptr, nullptr, local("r.dll").c_str(), 0, nullptr, system_), E_INVALIDARG);
  EXPECT_FALSE(fs::exists(local("r.dll")));
  // After the failed cases above, no file with ".part-" in its name may remain beside the target.
  for (const auto& entry : fs::directory_iterator(work_.path() / "local")) {
    EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos) << entry.path();
  }
}

// A tree the fixture maker published with its own code (compressed copies,
// MD5 names, lists, a configuration chain, companions) reads back through the
// launcher's downloader, unpacking and document readers.
TEST(PublishedTree, ReadsBackThroughTheLauncher) {
  const std::string hex = VORNW_LAUNCHER_XML_KEY;
  std::string key;
  // Two hex digits make one byte, so "4a6F" gives 4A and 6F. A single digit left at the end is
  // ignored, and a pair that does not start with a hex digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  testkit::TempDir work;
  testkit::UpdateFixture fixture;
  fixture.platform_files = {{"Vorn.net\\bin\\a.dll", kA}, {"Vorn.net\\b.txt", "text"}};
  fixture.compress = true;
  fixture.inner_version = 8;
  fixture.cfg_chain = {8, 9};
  fixture.client_version = "2.1";
  fixture.update_url = "http://mirror/";
  fixture.key = key;
  testkit::publish_update_fixture(work.path() / "tree", fixture);
  // Only the companions of the configurations are served.
  fs::remove(work.path() / "tree/xclient_unpack/Vorn.net/Config/UpdateCfg_9.xml");
  testkit::ServicesDouble services(work.path() / "double",
                                   {{"update", {{"mirrors", {{"m", {{"root", (work.path() / "tree").string()}}}}}}}});
  const std::string base = services.http_url("/update/m") + "\\xclient_unpack\\";
  const std::string local = (work.path() / "local").string() + "/";
  CINetDownLoad downloader;
  ASSERT_TRUE(downloader.Init());

  ASSERT_EQ(downloader.Download((base + "Vorn.net\\Config\\PlatformFileList_8.xml").c_str(),
                                (local + "PlatformFileList.xml").c_str(), nullptr),
            kInetOk);
  FileList list;
  ASSERT_TRUE(ParseFileListInOrder(local + "PlatformFileList.xml", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].FileName, "Vorn.net\\bin\\a.dll");
  EXPECT_EQ(list[0].Size, static_cast<std::int32_t>(kA.size()));
  // The same compressed content is published under its .gz name and under its MD5 name, so both
  // must unpack to kA.
  for (const auto& name : {std::string("Vorn.net\\bin\\a.dll.gz"), std::string("Vorn.net\\bin\\") + list[0].MD5}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(downloader.Download((base + name).c_str(), (local + "a.dll.gz").c_str(), nullptr), kInetOk);
    auto unpacked = ReadUpdateFile(local + "a.dll.gz");
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_TRUE(*unpacked == kA);
  }

  ASSERT_EQ(downloader.Download((base + "Vorn.net\\Config\\UpdateCfg_9.eml").c_str(),
                                (local + "UpdateCfg.eml").c_str(), nullptr),
            kInetOk);
  // The refused status leaves nothing on disk, so when ParseUpdateCfg is given UpdateCfg.xml
  // below, only the .eml beside it is there to read.
  EXPECT_EQ(downloader.Download((base + "Vorn.net\\Config\\UpdateCfg_9.xml").c_str(),
                                (local + "UpdateCfg.xml").c_str(), nullptr),
            kInetBadStatus);
  _tstringA client, inner;
  std::vector<_tstringA> netcom, telecom;
  // Starts as true so that the false expected below must come from the parser.
  bool domain_form = true;
  ASSERT_TRUE(ParseUpdateCfg(local + "UpdateCfg.xml", client, inner, netcom, telecom, domain_form, true));
  EXPECT_EQ(client, "2.1");
  // The last version in cfg_chain, although inner_version is 8 and the file list was fetched under
  // that number.
  EXPECT_EQ(inner, "9");
  EXPECT_FALSE(domain_form);
  EXPECT_EQ(std::vector<std::string>(netcom.begin(), netcom.end()), std::vector<std::string>{"http://mirror/"});
}

}  // namespace
}  // namespace vornw::launcher
