// The web-view runtime's double against the real curl program: ranges, the
// installer faults and the redirect chains, each request journaled.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "testkit/services/harness.h"

namespace vornw::testkit {
namespace {

using nlohmann::json;

// The member order matters: double_ builds its folder from dir_.path(), so dir_ has to be declared
// first, and the reverse order of destruction ends double_ while dir_ still exists.
class WebviewRuntimeDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes;
    // The letters repeat every 26 bytes, so a tail starting at a wrong offset differs from the
    // expected one unless the error is a multiple of 26.
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
    vornw::testing::put(dir_.path() / "installer.bin", bytes);
    file_ = bytes;
  }
  void serve(json faults = json::array()) {
    double_.set_scenario(json{{"webview_runtime",
                               {{"manifest", {{"enabled", true}}},
                                {"installer_file", (dir_.path() / "installer.bin").string()},
                                {"faults", faults}}}});
  }
  // curl's exit code, the status and the body.
  ChildRun get(const std::string& path, std::vector<std::string> extra = {}) {
    // -w prints a newline and the status after the body, and "-o -" sends the body to the same
    // stdout, so one captured string carries both.
    std::vector<std::string> argv = {"curl", "-s", "-A", "probe-agent/1", "-o", "-", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(double_.http_url(path));
    return run_child(argv);
  }
  // Splitting at the last newline keeps newlines inside the body intact; after a cut transfer curl
  // still prints the status line.
  static std::string status_of(const ChildRun& run) { return run.out.substr(run.out.rfind('\n') + 1); }
  static std::string body_of(const ChildRun& run) { return run.out.substr(0, run.out.rfind('\n')); }

  TempDir dir_;
  ServicesDouble double_{dir_.path() / "services", json::object()};
  std::string file_;
};

TEST_F(WebviewRuntimeDouble, RangesAndInstallerFaults) {
  // Each fault applies once, so the first three requests use them up in this order and the last
  // two get plain range handling.
  serve(json::array({json{{"path", "installer"}, {"times", 1}, {"do", "ignore_range"}},
                     json{{"path", "installer"}, {"times", 1}, {"do", "cut"}, {"after", 1000}},
                     json{{"path", "installer"}, {"times", 1}, {"do", "oversize"}, {"extra", 10}}}));
  const std::string path = "/webview2/installer/i.exe";
  auto ignored = get(path, {"-H", "Range: bytes=100-"});
  EXPECT_EQ(status_of(ignored), "200");
  EXPECT_EQ(body_of(ignored), file_);
  auto cut = get(path);
  EXPECT_NE(cut.exit_code, 0);
  EXPECT_EQ(body_of(cut), file_.substr(0, 1000));
  auto longer = get(path);
  EXPECT_EQ(body_of(longer), file_ + std::string(10, 'X'));
  auto tail = get(path, {"-H", "Range: bytes=4990-"});
  EXPECT_EQ(status_of(tail), "206");
  EXPECT_EQ(body_of(tail), file_.substr(4990));
  // The file's last byte is at offset 4999, so 5000 is the first offset that can't be satisfied.
  EXPECT_EQ(status_of(get(path, {"-H", "Range: bytes=5000-"})), "416");

  const auto journal = double_.journal("webview_runtime");
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[0]["range"], "bytes=100-");
  EXPECT_EQ(journal[0]["status"], 200);
  EXPECT_TRUE(journal[1]["range"].is_null());
  EXPECT_EQ(journal[3]["status"], 206);
  EXPECT_EQ(journal[4]["status"], 416);
  for (const auto& entry : journal) EXPECT_EQ(entry["user_agent"], "probe-agent/1");
}

TEST_F(WebviewRuntimeDouble, ManifestAndRedirectChains) {
  serve();
  auto chain = get("/webview2/hops/3/config/x86.json", {"-L", "--max-redirs", "10"});
  EXPECT_EQ(status_of(chain), "200");
  EXPECT_EQ(json::parse(body_of(chain)), (json{{"enabled", true}}));
  // Three redirects plus the manifest request they end at give four entries.
  EXPECT_EQ(double_.journal("webview_runtime").size(), 4u);
  auto too_long = get("/webview2/hops/11/config/x86.json", {"-L", "--max-redirs", "10"});
  EXPECT_EQ(too_long.exit_code, 47);  // curl: too many redirects
  // With no manifest in the new scenario the same path answers 404.
  double_.set_scenario(json{{"webview_runtime", json::object()}});
  EXPECT_EQ(status_of(get("/webview2/config/x86.json")), "404");
}

}  // namespace
}  // namespace vornw::testkit
