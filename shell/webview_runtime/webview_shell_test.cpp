// The real shell program under Xvfb, in a program folder of its own, with the
// runtime check's test source, the services double as manifest server and
// CDN, and the signed installer double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/process.h"
#include "testkit/support/webview_runtime/runtime_test_support.h"
#include "testkit/services/harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vornw::testing::SignedInstaller;

// Path on the services double from which the installer is served; the tests turn it into a full
// URL with http_url when they build a manifest.
constexpr const char* kInstallerPath = "/webview2/installer/MicrosoftEdgeWebView2RuntimeInstallerX86.exe";

// Polls every 100 ms until the condition holds or the limit has passed. The check after the loop
// counts a condition that came true during the last sleep, and it also means the condition is
// tested once even with a limit of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Reads a file with one JSON value per line. The shell may still be writing the file while a test
// polls it, so a line that does not parse, such as one only half written, is skipped instead of
// failing the test.
std::vector<json> json_lines(const fs::path& file) {
  std::vector<json> out;
  std::istringstream in(vornw::testing::slurp(file));
  for (std::string line; std::getline(in, line);) {
    // The last argument turns parse exceptions off: bad text comes back as a discarded value.
    auto value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(value);
  }
  return out;
}

// A program folder with the shell, its web-process extension, the signature
// probe with the test root, the debug switch on, and every known folder inside.
class ShellSandbox {
 public:
  ShellSandbox() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/vornw-webview-shell-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(bin());
    std::error_code linked;
    // A hard link spares copying the program but cannot cross file systems. The error_code
    // overload reports that as a value, and a plain copy is made instead.
    fs::create_hard_link(VORNW_SHELL_EXE, bin() / "Vorn.newnet.exe", linked);
    if (linked) fs::copy_file(VORNW_SHELL_EXE, bin() / "Vorn.newnet.exe");
    fs::copy(VORNW_WEBEXT_DIR, bin() / "webext", fs::copy_options::recursive);
    fs::copy_file(VORNW_SIGNATURE_PROBE_EXE, bin() / "vornw-signature-probe");
    fs::copy_file(SignedInstaller::get().pki().root, bin() / "trusted-roots.pem");
    vornw::testing::put(bin() / "linknode.cfg", "[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n");
    for (const char* dir : {"ProgramData", "LocalAppData", "AppData", "Temp", "home", "log"})
      fs::create_directories(root_ / dir);
    // Made apart from the folders above because this one alone is narrowed to mode 0700.
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    // The empty first line stands for a system without a runtime: a start that uses the test
    // source then has to download and install one.
    write_versions("");
    installer_scenario(json{{"install_after_ms", 0}});
  }
  // The error_code overload keeps a failed clean-up from throwing out of the destructor.
  ~ShellSandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path versions() const { return root_ / "versions.txt"; }
  fs::path runtime_dir() const { return bin() / "cache" / "webview" / "runtime"; }
  // The caller's text becomes line one, two blank lines follow, and the build number is on line
  // four. Only the first line differs between the states a test sets up.
  void write_versions(const std::string& first_line) const {
    vornw::testing::put(versions(), first_line + "\n\n\n    CurrentBuildNumber    REG_SZ    19045\n");
  }
  // Reads back the line that the installer double changes, so a test can tell that an installation
  // really took place.
  std::string versions_first_line() const {
    std::istringstream in(vornw::testing::slurp(versions()));
    std::string line;
    std::getline(in, line);
    return line;
  }
  // The caller gives only the installer's behaviour. The journal and the versions file are filled
  // in here, so that the double writes to the same files that installer_runs() and
  // versions_first_line() read.
  void installer_scenario(json scenario) const {
    scenario["journal"] = (root_ / "installer.jsonl").string();
    scenario["versions_file"] = versions().string();
    vornw::testing::put(root_ / "installer-scenario.json", scenario.dump());
  }
  std::vector<json> installer_runs() const { return json_lines(root_ / "installer.jsonl"); }
  // The log belongs to the sandbox and not to one start, so boxes add up over several runs and the
  // tests compare running totals.
  std::vector<json> boxes() const { return json_lines(root_ / "boxes.jsonl"); }
  // Searches every log file for the exact message of the shell's start-up record. A record without
  // a message counts as an empty one, and the text here has to change together with the shell's.
  bool started_its_window() const {
    for (const auto& file : fs::directory_iterator(root_ / "log")) {
      for (const auto& entry : json_lines(file.path()))
        if (entry.value("message", "") == "桌面客户端启动，文件日志已初始化。") return true;
    }
    return false;
  }

  std::unique_ptr<vornw::platform::ChildProcess> start(const std::string& manifest_url, bool test_source = true,
                                                       std::string wait_ms = "60000",
                                                       std::string engine_version = "") const {
    // Starts the shell without waiting for it. With test_source false the versions variable is
    // passed as an empty string, and engine_version is empty unless a test sets it. A failed start
    // is recorded as a test failure and gives a null pointer, which callers check before using the
    // child.
    vornw::platform::ProcessOptions options;
    options.program = bin() / "Vorn.newnet.exe";
    options.args = {"--from-test"};
    options.working_dir = root_;
    // Needed for err(), from which run_to_end takes the text of its failure messages.
    options.capture_output = true;
    options.env = vornw::testing::sandbox_folder_env(root_);
    options.env.insert(options.env.end(), {
        {"VORNW_LOG_DIR", (root_ / "log").string()},
        {"VORNW_TEST_MESSAGE_BOX_LOG", (root_ / "boxes.jsonl").string()},
        {"VORNW_WEBVIEW2_MANIFEST_URL", manifest_url},
        {"VORNW_WEBVIEW_RUNTIME_VERSIONS_FOR_TESTING", test_source ? versions().string() : std::string()},
        {"VORNW_WEBVIEW2_EXPECTED_SIGNER", vornw::testing::kTestInstallerSigner},
        {"VORNW_WEBVIEW2_INSTALL_WAIT_MS", wait_ms},
        {"VORNW_WEBVIEW_INSTALLER_SCENARIO", (root_ / "installer-scenario.json").string()},
        {"VORNW_WEBKIT_VERSION_FOR_TESTING", engine_version},
    });
    auto child = vornw::platform::start_process(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
  }

  // Runs the shell to its end; its exit code, -1 when it was still running.
  int run_to_end(const std::string& manifest_url, std::string wait_ms = "60000") const {
    // The result -1 also stands for a shell that could not be started; last_err() then still holds
    // the text of the run before.
    auto child = start(manifest_url, true, std::move(wait_ms));
    if (!child) return -1;
    auto code = child->wait_for(90s);
    // A shell that outlives the 90 seconds is killed, so that it does not run on into the next
    // step of the test.
    if (!code) child->kill();
    last_err_ = child->err();
    return code.value_or(-1);
  }
  const std::string& last_err() const { return last_err_; }

 private:
  fs::path root_;
  // Mutable because run_to_end is const and yet leaves the error output here for the assertions
  // that follow it.
  mutable std::string last_err_;
};

// Each test gets a fresh services double and a fresh sandbox, so journals, boxes and downloaded
// files do not carry over from one test to another. Within a test they do.
class WebviewShell : public ::testing::Test {
 protected:
  void SetUp() override { (void)SignedInstaller::get(); }
  // The {architecture} part is handed to the shell as it stands, as a template and not as a
  // finished address.
  std::string manifest_url() const { return services_.http_url("/webview2/config/webview2/evergreen/{architecture}.json"); }
  // Callers describe the manifest and any faults; the signed installer file is added here, so
  // every scenario offers the same bytes.
  void serve(json section) {
    section["installer_file"] = SignedInstaller::get().signed_file().string();
    services_.set_scenario(json{{"webview_runtime", section}});
  }
  // The journal holds other requests too, such as those for the manifest, so only entries of the
  // installer kind are kept, in journal order.
  std::vector<json> installer_requests() const {
    std::vector<json> out;
    for (const auto& r : services_.journal("webview_runtime"))
      if (r["kind"] == "installer") out.push_back(r);
    return out;
  }

  // Declared first because services_ takes its folder from it; members are destroyed in reverse
  // order, so the folder outlives the double.
  vornw::testkit::TempDir work_;
  vornw::testkit::ServicesDouble services_{work_.path() / "services", json::object()};
  ShellSandbox sandbox_;
};

TEST_F(WebviewShell, ANormalStartPassesWithoutARequest) {
  // A usable manifest is served although none should be fetched, so an unwanted request would show
  // up in the journal.
  serve(json{{"manifest", vornw::testing::valid_manifest(services_.http_url(kInstallerPath))}});
  auto shell = sandbox_.start(manifest_url(), /*test_source=*/false);
  ASSERT_TRUE(shell);
  EXPECT_TRUE(wait_until([&] { return sandbox_.started_its_window(); }, 60s));
  // A shell that has opened its window does not end by itself here. It is stopped before the
  // journal and the boxes are read.
  shell->kill();
  shell->wait_for(10s);
  EXPECT_TRUE(services_.journal("webview_runtime").empty());
  EXPECT_TRUE(sandbox_.boxes().empty());
}

// The build's engine version with one part moved by `by` (1 minor, 2 micro).
std::string engine_version_moved(std::size_t part, int by) {
  // With a build version of 2.44.2, part 2 moved by -1 gives 2.44.1, and part 1 moved by 1 gives
  // 2.45.2.
  std::vector<int> parts;
  std::istringstream in(VORNW_WEBKIT_BUILD_VERSION);
  for (std::string piece; std::getline(in, piece, '.');) parts.push_back(std::stoi(piece));
  // Pads a shorter version with zeros, so 2.44 becomes 2.44.0 and the index below stays in range.
  parts.resize(3);
  parts[part] += by;
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

TEST_F(WebviewShell, TheSameBuildStartsOnEveryEngineFromItsBarOn) {
  serve(json{{"manifest", vornw::testing::valid_manifest(services_.http_url(kInstallerPath))}});
  struct Case {
    std::string engine;
    bool starts;
  };
  // The first two engines lie just below and above the build's own and both start, so the bar is
  // not the build version itself; 2.38.6 is below the 2.40.0 named in the box. The refused engine
  // has to stay last, because the starting cases expect a box log that is still empty.
  const Case cases[] = {
      {engine_version_moved(2, -1), true},
      {engine_version_moved(1, 1), true},
      {"2.38.6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    if (c.starts) {
      auto shell = sandbox_.start(manifest_url(), /*test_source=*/false, "60000", c.engine);
      ASSERT_TRUE(shell);
      EXPECT_TRUE(wait_until([&] { return sandbox_.started_its_window(); }, 60s));
      shell->kill();
      shell->wait_for(10s);
      EXPECT_TRUE(sandbox_.boxes().empty());
      continue;
    }
    auto shell = sandbox_.start(manifest_url(), /*test_source=*/false, "60000", c.engine);
    ASSERT_TRUE(shell);
    // A refused engine makes the shell end by itself, with exit code 0 once the box has been
    // shown.
    ASSERT_EQ(shell->wait_for(90s).value_or(-1), 0) << shell->err();
    ASSERT_EQ(sandbox_.boxes().size(), 1u);
    EXPECT_EQ(sandbox_.boxes()[0]["title"], "WebView2 运行环境检查失败");
    EXPECT_EQ(sandbox_.boxes()[0]["text"],
              "客户端需要更新系统的 WebKitGTK 运行库。\n\n当前 WebKitGTK 版本 2.38.6 低于客户端要求的 2.40.0，"
              "请通过系统的软件包管理器更新 libwebkit2gtk-4.1-0。\n\n更新后请重启客户端。");
  }
  EXPECT_TRUE(services_.journal("webview_runtime").empty());  // no manifest, no download
}

TEST_F(WebviewShell, DownloadsWithOneInterruptionResumesInstallsAndOpensItsWindow) {
  const std::size_t size = SignedInstaller::get().bytes().size();
  // The fault applies once and cuts the installer's body after 20000 bytes, so the first start
  // fails and the second can finish the same download.
  serve(json{{"manifest", vornw::testing::valid_manifest(services_.http_url(kInstallerPath))},
             {"faults", json::array({json{{"path", "installer"}, {"times", 1}, {"do", "cut"}, {"after", 20000}}})}});

  // The first start is broken off mid-body: the box, exit 0, the partial file kept.
  ASSERT_EQ(sandbox_.run_to_end(manifest_url()), 0) << sandbox_.last_err();
  ASSERT_EQ(sandbox_.boxes().size(), 1u);
  EXPECT_EQ(sandbox_.boxes()[0]["title"], "WebView2 运行环境检查失败");
  // Only the fixed beginning is compared, since the cause that follows it depends on the failed
  // transfer.
  EXPECT_NE(sandbox_.boxes()[0]["text"].get<std::string>().find("写入 WebView2 安装包失败："), std::string::npos);
  EXPECT_NE(sandbox_.last_err().find("WebView2 runtime compatibility check failed: 写入 WebView2 安装包失败："),
            std::string::npos)
      << sandbox_.last_err();
  // The size kept equals the point of the cut, and it becomes the start of the next request's
  // range.
  EXPECT_EQ(fs::file_size(sandbox_.runtime_dir() / "MicrosoftEdgeWebView2RuntimeInstallerX86.exe.part"), 20000u);

  // The next start resumes, verifies, installs and opens its window.
  auto shell = sandbox_.start(manifest_url());
  ASSERT_TRUE(shell);
  EXPECT_TRUE(wait_until([&] { return sandbox_.started_its_window(); }, 60s));
  shell->kill();
  shell->wait_for(10s);
  const auto requests = installer_requests();
  // One request for each start: the first asks for the whole file, the second only for what
  // follows byte 19999.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]["range"].is_null());
  EXPECT_EQ(requests[1]["range"], "bytes=20000-");
  EXPECT_EQ(requests[1]["user_agent"], "vornw-platform-next-webview2/1");
  // The joined file has lost its .part ending and has the installer's full size, so the resumed
  // bytes were appended and not written over the first 20000.
  EXPECT_EQ(fs::file_size(sandbox_.runtime_dir() / "MicrosoftEdgeWebView2RuntimeInstallerX86.exe"), size);
  ASSERT_EQ(sandbox_.installer_runs().size(), 1u);
  EXPECT_EQ(sandbox_.installer_runs()[0]["args"], json::array({"/silent", "/install"}));
  EXPECT_EQ(sandbox_.versions_first_line(), "    pv    REG_SZ    120.0.0.0");
  // Still the box of the first start: the second one added none.
  EXPECT_EQ(sandbox_.boxes().size(), 1u);
}

TEST_F(WebviewShell, FailuresEndWithTheBoxAndNoWindow) {
  json disabled = vornw::testing::valid_manifest(services_.http_url(kInstallerPath));
  disabled["enabled"] = false;
  // The manifest itself is valid, but its download address is port 1 of this host, where no server
  // is expected, so the failure comes from the download step.
  const json unreachable = vornw::testing::valid_manifest("http://127.0.0.1:1/MicrosoftEdgeWebView2RuntimeInstallerX86.exe");
  struct Case {
    const char* name;
    json manifest;
    json installer;
    std::string message;  // the start of the message in the box
  };
  // Each case stops at a later step: the manifest, the download, and the check after the installer
  // has run. The last scenario has no install_after_ms, so the double runs without recording a
  // runtime.
  const Case cases[] = {
      {"enabled false", disabled, json{{"install_after_ms", 0}}, "WebView2 CDN 分发已关闭。"},
      {"an unreachable CDN", unreachable, json{{"install_after_ms", 0}}, "下载 WebView2 安装包失败："},
      {"an installer that never installs", vornw::testing::valid_manifest(services_.http_url(kInstallerPath)),
       json::object(), "WebView2 安装程序已运行，但系统仍未检测到可用运行时。"},
  };
  // The cases share one sandbox, so the total must grow by exactly one with each of them.
  std::size_t boxes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(json{{"manifest", c.manifest}});
    sandbox_.installer_scenario(c.installer);
    // One second of waiting for the installation instead of the default 60 keeps the last case
    // short.
    EXPECT_EQ(sandbox_.run_to_end(manifest_url(), "1000"), 0) << sandbox_.last_err();
    ASSERT_EQ(sandbox_.boxes().size(), ++boxes);
    const std::string text = sandbox_.boxes().back()["text"];
    // The box text is a fixed lead, the case's message and a fixed closing line. Checking both
    // ends leaves room for a variable cause between them.
    EXPECT_TRUE(text.starts_with("客户端无法准备 Microsoft Edge WebView2 Runtime。\n\n" + c.message)) << text;
    EXPECT_TRUE(text.ends_with("\n\n请检查网络后重启客户端。")) << text;
    EXPECT_FALSE(sandbox_.started_its_window());
  }
}

}  // namespace
