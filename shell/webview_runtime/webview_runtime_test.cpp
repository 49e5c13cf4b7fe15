/*
 * Tests the runtime check from its smallest rules up to the whole start-up path. Plain tests cover
 * version order, query words, artifact checks, exit codes and signature reports. The RuntimeFlow
 * fixture runs the check against a local services double that journals requests, an installer
 * double that journals its runs, and a versions file that stands in for the installed runtime. A
 * case sets these up, calls the whole check or one step, and compares the error text, console
 * lines, journals and files left behind. The services double is shared by the suite, so requests
 * are counted from the last call of serve.
 */
#include "shell/webview_runtime/webview_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/test_seams.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/linknode/linknode.h"
#include "shell/webview_runtime/runtime_installer.h"
#include "shell/webview_runtime/runtime_source.h"
#include "testkit/support/webview_runtime/runtime_test_support.h"
#include "shell/webview_runtime/runtime_version.h"
#include "testkit/services/harness.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vornw::testing::SignedInstaller;

// The error text, "" for success.
template <class T>
std::string error_of(const T& result) {
  return result ? std::string() : result.error();
}

// Shaped like a line of a registry query. Of its words only the version has three or more dotted
// numbers, so find_version_word passes over "pv" and "REG_SZ".
std::string reg_line(const std::string& version) { return "    pv    REG_SZ    " + version; }

// ---------------------------------------------------------------------------
// Version rules.

TEST(RuntimeVersion, ParsingAndOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool at_least;
  };
  const Case cases[] = {
      {"109.0.0.0", "109.0.0.0", true},     {"109.0.0", "109.0.0.0", false},   {"108.9.9999.0", "109.0.0.0", false},
      {"120.0.1.0", "110.0.0.0", true},     {"0.0.0.0", "109.0.0.0", false},    {"+110.0.0.0", "109.0.0.0", true},
      {"110.x.0.0", "110.0.0.0", true},     {"4294967296.0", "1.0", false},     {"4294967295", "4294967294.9", true},
      {"109..0.0", "109.0.0.0", true},      {"2.50.6", "2.50.6", true},         {"2.50.5", "2.50.6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(runtime_version_at_least(c.a, c.b), c.at_least);
  }
  EXPECT_EQ(parse_runtime_version("153.0.4234.32"), (RuntimeVersion{153, 0, 4234, 32}));
  // "-1" has a sign the reader does not take and 99999999999 is too large, so both become 0; "+2"
  // is read as 2.
  EXPECT_EQ(parse_runtime_version("-1.+2.99999999999"), (RuntimeVersion{0, 2, 0}));
}

TEST(RuntimeVersion, WordsOfTheQueryOutputs) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  };
  // In "1.2 3.4.x 5.6.7" the first word has only two parts and the second a part that is no
  // number, so the third is taken. A part too large for 32 bits rejects its whole word here,
  // although parse_runtime_version would count it as 0.
  const Case cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\...\r\n    pv    REG_SZ    120.0.1.0\r\n", "120.0.1.0"},
      {"1.2 3.4.x 5.6.7", "5.6.7"},
      {"+1.+2.+3", "+1.+2.+3"},
      {"1.2.4294967296 1.2.3", "1.2.3"},
      {"1..3", std::nullopt},
      {"pv REG_SZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(find_version_word(c.output), c.version);
  }
  struct BuildCase {
    const char* output;
    std::optional<std::uint32_t> build;
  };
  // 999 is still refused, since a build must be greater than that. "-20000" and "1e5" contain
  // characters other than digits, and 4294967296 is one past the 32-bit range.
  const BuildCase builds[] = {
      {"    CurrentBuildNumber    REG_SZ    19045\r\n", 19045u},
      {"0 999 19045", 19045u},
      {"+17134", 17134u},
      {"0 999 -20000 1e5", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const BuildCase& c : builds) {
    SCOPED_TRACE(c.output);
    auto build = find_build_word(c.output);
    if (c.build) {
      EXPECT_EQ(build.value_or(0), *c.build);
    } else {
      EXPECT_EQ(error_of(build), "无法识别 Windows Build。");
    }
  }
}

TEST(RuntimeSource, WithoutTheTestFileTheEngineIsTheRuntime) {
  ::unsetenv(kRuntimeVersionsForTestingVariable);
  // The engine's version depends on the machine, so the test asserts its relation to the bar and
  // its three parts, not a fixed text.
  auto installed = detect_installed_runtime();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(runtime_version_at_least(*installed, installed_runtime_bar())) << *installed;
  EXPECT_EQ(parse_runtime_version(*installed).size(), 3u);
  EXPECT_EQ(read_windows_build("19045").value_or(0), 19045u);
  // Index 0 is a valid key; it yields nothing because no key is read without the test file.
  EXPECT_FALSE(query_runtime_version_key(0));
}

// ---------------------------------------------------------------------------
// Artifact checks.

TEST(RuntimeArtifactChecks, FirstFailureWins) {
  // Passes all checks as it stands, so an error in a case comes from the change that case makes.
  const RuntimeArtifact good{"x86", "evergreen", "120.0.0.0", "https://cdn.test/i.exe", std::string(64, 'a'), 1, true};
  struct Case {
    const char* name;
    std::function<void(RuntimeArtifact&)> change;
    std::string error;  // empty: passes
  };
  // The second case breaks two fields and expects the text of the first check, which pins the
  // order. The size limit is inclusive: 1073741824 passes and 1073741825 fails. Architecture and
  // channel are compared with case, the digest accepts upper-case hex. Plain http is refused for
  // cdn.test but allowed for the loopback addresses, which the flow tests need for their local
  // double.
  const Case cases[] = {
      {"good", [](RuntimeArtifact&) {}, ""},
      {"unavailable and wrong architecture", [](RuntimeArtifact& a) { a.available = false; a.architecture = "x64"; },
       "静态清单中的 WebView2 安装包当前不可用。"},
      {"upper-case X86", [](RuntimeArtifact& a) { a.architecture = "X86"; }, "WebView2 安装包架构不匹配：收到 X86，需要 x86。"},
      {"legacy channel", [](RuntimeArtifact& a) { a.channel = "legacy"; }, ""},
      {"other channel", [](RuntimeArtifact& a) { a.channel = "Evergreen"; }, "WebView2 安装包通道无效：Evergreen。"},
      {"blank version", [](RuntimeArtifact& a) { a.version = " \t"; }, "WebView2 安装包缺少版本号。"},
      {"size 0", [](RuntimeArtifact& a) { a.size_bytes = 0; }, "WebView2 安装包大小无效：0 字节。"},
      {"size 1 GiB", [](RuntimeArtifact& a) { a.size_bytes = 1073741824; }, ""},
      {"size past 1 GiB", [](RuntimeArtifact& a) { a.size_bytes = 1073741825; },
       "WebView2 安装包大小无效：1073741825 字节。"},
      {"63 digits", [](RuntimeArtifact& a) { a.sha256 = std::string(63, 'a'); }, "WebView2 安装包 SHA-256 无效。"},
      {"non-hex digit", [](RuntimeArtifact& a) { a.sha256 = std::string(63, 'a') + "g"; }, "WebView2 安装包 SHA-256 无效。"},
      {"upper-case digest", [](RuntimeArtifact& a) { a.sha256 = std::string(64, 'F'); }, ""},
      {"url without scheme", [](RuntimeArtifact& a) { a.url = "cdn.test/i.exe"; },
       "WebView2 安装包地址无效：relative URL without a base"},
      {"plain http", [](RuntimeArtifact& a) { a.url = "http://cdn.test/i.exe"; }, "WebView2 安装包地址必须使用 HTTPS。"},
      {"loopback http", [](RuntimeArtifact& a) { a.url = "http://127.0.0.1:8080/i.exe"; }, ""},
      {"localhost and ::1", [](RuntimeArtifact& a) { a.url = "http://[::1]/i.exe"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that changes do not add up.
    RuntimeArtifact artifact = good;
    c.change(artifact);
    auto checked = validate_runtime_artifact(artifact);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(RuntimeInstaller, ExitCodes) {
  // 0x80070643 does not fit a positive int, so the cast gives the negative number seen in the
  // message. 137 is what a death by signal 9 looks like, 128 + 9, and counts as an ordinary
  // failure code.
  const std::pair<int, std::string> cases[] = {
      {0, ""}, {3010, ""}, {1, "WebView2 安装程序退出码为 1。"}, {-1, "WebView2 安装程序退出码为 -1。"},
      {static_cast<int>(0x80070643u), "WebView2 安装程序退出码为 -2147023293。"}, {137, "WebView2 安装程序退出码为 137。"}};
  for (const auto& [code, error] : cases) {
    SCOPED_TRACE(code);
    auto status = installer_exit_status(code);
    EXPECT_EQ(status ? std::string() : status.error(), error);
  }
}

TEST(RuntimeInstaller, SignatureReports) {
  struct Case {
    const char* name;
    std::string report;
    std::string error;
  };
  // "CN=Ardent Client Ltd" has to fail, which a prefix or substring test would let through, and
  // "O=Ardent Client" does not count because the piece must begin with CN. A null Subject and a
  // report that is no object are read as blanks and refused; only text that is not JSON gives the
  // parse error.
  const Case cases[] = {
      {"valid", R"({"Status":"Valid","Subject":"CN=Ardent Client, O=Vornw, C=CN"})", ""},
      {"lower-case valid, pieces with spaces", R"({"Status":"valid","Subject":"C=CN ,  cn=ardent client  , O=X"})", ""},
      {"another CN", R"({"Status":"Valid","Subject":"CN=Other Client, O=Ardent Client"})",
       "WebView2 Authenticode 签名无效：状态 Valid，发布者 CN=Other Client, O=Ardent Client。"},
      {"CN as a prefix only", R"({"Status":"Valid","Subject":"CN=Ardent Client Ltd"})",
       "WebView2 Authenticode 签名无效：状态 Valid，发布者 CN=Ardent Client Ltd。"},
      {"unsigned", R"({"Status":"NotSigned","Subject":null})", "WebView2 Authenticode 签名无效：状态 NotSigned，发布者 。"},
      {"not an object", R"(["Valid"])", "WebView2 Authenticode 签名无效：状态 ，发布者 。"},
      {"not JSON", "Valid", "解析 WebView2 签名结果失败：expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = read_signature_report(c.report, vornw::testing::kTestInstallerSigner);
    EXPECT_EQ(status ? std::string() : status.error(), c.error);
  }
}

// ---------------------------------------------------------------------------
// Against the services double and the signed installer double.

class RuntimeFlow : public ::testing::Test {
 protected:
  // The services double is started once and reused by the suite's tests, which saves a start per
  // test. Its folder lies under work_, so work_ has to be made first.
  static void SetUpTestSuite() {
    work_ = new testkit::TempDir();
    double_ = new testkit::ServicesDouble(work_->path() / "services", json::object());
    (void)SignedInstaller::get();
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: the double goes before the folder it works in.
    delete double_;
    delete work_;
  }

  // Begins with no runtime installed and build 19045. While the variable names the versions file,
  // detection reads that file and not the web engine, which opens the installer road on this
  // platform. The settings then point to the doubles, with limits of a few seconds so that failing
  // cases end soon. serve comes last and marks where this test's requests begin.
  void SetUp() override {
    versions_ = sandbox_.root() / "versions.txt";
    write_versions({"", "", "", "    CurrentBuildNumber    REG_SZ    19045"});
    ::setenv(kRuntimeVersionsForTestingVariable, versions_.c_str(), 1);
    settings_ = WebviewRuntimeSettings::from_environment();
    settings_.manifest_url = double_->http_url("/webview2/config/webview2/evergreen/{architecture}.json");
    settings_.manifest_request_timeout = 2s;
    settings_.download_request_timeout = 5s;
    settings_.install_wait = 3s;
    settings_.install_poll = 50ms;
    settings_.expected_signer = vornw::testing::kTestInstallerSigner;
    settings_.ca_file = double_->ca_file();
    settings_.embedded_manifest = embedded_with_message("embedded");
    settings_.signature_probe = {VORNW_SIGNATURE_PROBE_EXE, SignedInstaller::get().pki().root, 20s};
    // Console lines are printed only while the debug switch is on, and several tests compare them.
    set_debug_switch_for_testing(true);
    installer_journal_ = sandbox_.root() / "installer.jsonl";
    write_installer_scenario(json{{"install_after_ms", 0}});
    serve(json{{"manifest", valid_manifest()}});
  }
  // The switch and the environment belong to the process, not to the fixture, so they would reach
  // the next test if they stayed set.
  void TearDown() override {
    set_debug_switch_for_testing(std::nullopt);
    ::unsetenv(kRuntimeVersionsForTestingVariable);
    ::unsetenv(kManifestUrlVariable);
    ::unsetenv("VORNW_WEBVIEW_INSTALLER_SCENARIO");
  }

  // Elements 0 to 2 are the version keys and element 3 is the build line. The whole file is
  // replaced, so a call with empty keys also takes an installed version away again.
  void write_versions(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    vornw::testing::put(versions_, text);
  }
  std::string versions_line(std::size_t index) const {
    std::istringstream in(vornw::testing::slurp(versions_));
    std::string line;
    for (std::size_t i = 0; i <= index; ++i) std::getline(in, line);
    return line;
  }

  // The check hands the installer only its two fixed arguments, so the double finds its orders
  // through the environment. The two paths are added to each scenario, and a case only says how
  // the run behaves. The double reports an installation by writing to the versions file, which is
  // where the check's wait looks for it.
  void write_installer_scenario(json scenario) {
    scenario["journal"] = installer_journal_.string();
    scenario["versions_file"] = versions_.string();
    const fs::path file = sandbox_.root() / "installer-scenario.json";
    vornw::testing::put(file, scenario.dump());
    ::setenv("VORNW_WEBVIEW_INSTALLER_SCENARIO", file.c_str(), 1);
  }
  // One journal line is one run. Unlike the requests, runs have no mark, so the count covers the
  // whole test.
  std::vector<json> installer_runs() const {
    std::vector<json> runs;
    std::istringstream in(vornw::testing::slurp(installer_journal_));
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
    return runs;
  }

  static std::string installer_url() { return double_->http_url("/webview2/installer/MicrosoftEdgeWebView2RuntimeInstallerX86.exe"); }
  static json valid_manifest() { return vornw::testing::valid_manifest(installer_url()); }
  // Refuses the download and carries its own message, so a check that fell back to the built-in
  // manifest ends early with a text that names this message.
  static std::string embedded_with_message(const std::string& message) {
    json manifest = valid_manifest();
    manifest["policy"]["download_on_missing"] = false;
    manifest["message"] = message;
    return manifest.dump(2);
  }

  // Replaces the double's section; later journal lines belong to this case.
  void serve(json section) {
    // Unless a case names another file, the double hands out the signed installer.
    if (!section.contains("installer_file")) section["installer_file"] = SignedInstaller::get().signed_file().string();
    double_->set_scenario(json{{"webview_runtime", section}});
    // Taken after the scenario is set. The double's journal outlives a single test, so without the
    // mark earlier tests would be counted too.
    mark_ = double_->journal("webview_runtime").size();
  }
  std::vector<json> requests() const {
    auto all = double_->journal("webview_runtime");
    // min keeps the iterator inside the range should the journal be shorter than it was at the
    // mark.
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }
  std::vector<json> requests_of(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& r : requests())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }

  // The check's result, "" for success, and its console output.
  std::string run_check(std::string* console = nullptr) {
    std::ostringstream captured;
    // The buffer of cerr is swapped for this one call. It must be put back before `captured` is
    // destroyed, or cerr would go on writing into a dead buffer.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    auto result = ensure_webview2_runtime(settings_);
    std::cerr.rdbuf(old);
    if (console) *console = captured.str();
    return result ? std::string() : result.error();
  }

  fs::path installer_dir() const { return sandbox_.program() / "cache" / "webview" / "runtime"; }
  fs::path cached_installer() const { return installer_dir() / std::string(kRuntimeInstallerName); }
  fs::path partial() const { return installer_dir() / std::string(kRuntimeInstallerPartName); }

  // Describes the real bytes of the signed file, so a download of it passes size and digest. Tests
  // spoil single fields of their own copy to reach a certain failure.
  RuntimeArtifact artifact() const {
    return RuntimeArtifact{"x86", "evergreen", "120.0.0.0", installer_url(), SignedInstaller::get().sha256(),
                           SignedInstaller::get().bytes().size(), true};
  }
  // The mode is set afterwards because a placed file may be a script that has to run, as the
  // failing probe does.
  void place(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    vornw::testing::put(file, bytes);
    ::chmod(file.c_str(), 0755);
  }

  // Static, because gtest makes a new fixture object for each test: the sandbox and settings below
  // start anew, while these two stay.
  static testkit::TempDir* work_;
  static testkit::ServicesDouble* double_;
  vornw::testing::Sandbox sandbox_;
  fs::path versions_;
  fs::path installer_journal_;
  WebviewRuntimeSettings settings_;
  std::size_t mark_ = 0;
};

testkit::TempDir* RuntimeFlow::work_ = nullptr;
testkit::ServicesDouble* RuntimeFlow::double_ = nullptr;

TEST_F(RuntimeFlow, InstalledVersionsAgainstTheBar) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool passes;  // step 1 passes without a request
  };
  const Case cases[] = {
      {"109.0.0.0 in the first key", {reg_line("109.0.0.0"), "", ""}, true},
      {"109.0.0", {reg_line("109.0.0"), "", ""}, false},
      {"108.9.9999.0", {"", reg_line("108.9.9999.0"), ""}, false},
      {"HKCU 120.0.1.0 beside WOW6432Node 110.0.0.0", {reg_line("110.0.0.0"), "", reg_line("120.0.1.0")}, true},
      {"0.0.0.0 is detected but too old", {"", "", reg_line("0.0.0.0")}, false},
      {"nothing installed", {"", "", ""}, false},
  };
  // A manifest that is switched off gives the failing cases a definite end right after their one
  // request, without a download.
  serve(json{{"manifest", [] { json m = valid_manifest(); m["enabled"] = false; return m; }()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_versions({c.keys[0], c.keys[1], c.keys[2], "19045"});
    const std::size_t before = requests().size();
    std::string console;
    const std::string result = run_check(&console);
    if (c.passes) {
      EXPECT_EQ(result, "");
      EXPECT_EQ(requests().size(), before);
      EXPECT_NE(console.find("[webview2] existing runtime detected: "), std::string::npos) << console;
    } else {
      EXPECT_EQ(result, "WebView2 CDN 分发已关闭。");
      EXPECT_EQ(requests().size(), before + 1);
      EXPECT_NE(console.find("[webview2] runtime missing or too old; requesting x86 manifest for Windows Build 19045\n"),
                std::string::npos)
          << console;
    }
  }
  write_versions({"", "", reg_line("120.0.1.0"), reg_line("110.0.0.0")});
  EXPECT_EQ(detect_installed_runtime(), "120.0.1.0");
  write_versions({reg_line("110.0.0.0"), reg_line("+110.0.0.0"), "", ""});
  EXPECT_EQ(detect_installed_runtime(), "+110.0.0.0");  // a tie goes to the later key
}

// The build's engine version with one part moved by `by` (0 major, 1 minor, 2 micro).
std::string engine_version_moved(std::size_t part, int by) {
  // With a build version of 2.50.6, part 2 moved by -1 gives "2.50.5". The resize fills missing
  // parts with 0, so indexes 0 to 2 are valid whatever the length of the build's text.
  RuntimeVersion version = parse_runtime_version(VORNW_WEBKIT_BUILD_VERSION);
  version.resize(3);
  version[part] = static_cast<std::uint32_t>(static_cast<int>(version[part]) + by);
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

TEST_F(RuntimeFlow, TheWebEngineAgainstItsBar) {
  ::unsetenv(kRuntimeVersionsForTestingVariable);
  struct Case {
    std::string engine;  // what the engine reports
    bool passes;
  };
  // Versions a step away from the build's own are accepted, older ones included, since only the
  // bar counts and not the engine the program was built with. The bar itself passes, 2.39.99 lies
  // just below it, and 1.50.6 shows that a high minor number does not make up for a lower major
  // one.
  const Case cases[] = {
      {VORNW_WEBKIT_BUILD_VERSION, true},
      {engine_version_moved(2, -1), true},
      {engine_version_moved(2, 1), true},
      {engine_version_moved(1, -1), true},
      {engine_version_moved(1, 1), true},
      {engine_version_moved(0, 1), true},
      {web_engine_bar(), true},
      {"2.39.99", false},
      {"1.50.6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    ::setenv(platform::kWebkitVersionVariable, c.engine.c_str(), 1);
    const std::size_t before = requests().size();
    const std::string result = run_check();
    EXPECT_TRUE(runtime_is_web_engine());
    if (c.passes) {
      EXPECT_EQ(result, "");
    } else {
      EXPECT_EQ(result, fmt::format("当前 WebKitGTK 版本 {} 低于客户端要求的 2.40.0，请通过系统的软件包管理器更新 "
                                    "libwebkit2gtk-4.1-0。",
                                    c.engine));
    }
    EXPECT_EQ(requests().size(), before);  // never the installer road
  }
  ::unsetenv(platform::kWebkitVersionVariable);
  EXPECT_EQ(web_engine_bar(), "2.40.0");
}

TEST_F(RuntimeFlow, WindowsBuildAndManifestAddress) {
  struct Case {
    const char* name;
    std::string build_line;
    std::optional<std::string> url;  // none: the variable is removed
    std::string error;
    bool requested;
  };
  const std::string http_url = double_->http_url("/webview2/config/{architecture}/{architecture}.json");
  // The build is read and the address checked before anything is sent, so those failures add no
  // request. The last address holds the placeholder twice and both must be replaced, hence
  // "x86/x86.json" in the expected path.
  const Case cases[] = {
      {"build after 0 and 999", "0 999 19045", std::nullopt, "WebView2 CDN 分发已关闭。", true},
      {"no build above 999", "0 999 abc", std::nullopt, "无法识别 Windows Build。", false},
      {"empty address", "19045", "", "WebView2 清单地址无效：relative URL without a base", false},
      {"other http host", "19045", "http://config.test/{architecture}.json", "WebView2 清单地址必须使用 HTTPS。", false},
      {"loopback http with the architecture", "19045", http_url, "WebView2 CDN 分发已关闭。", true},
  };
  serve(json{{"manifest", [] { json m = valid_manifest(); m["enabled"] = false; return m; }()}});
  settings_.default_manifest_url = double_->http_url("/webview2/config/default/{architecture}.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_versions({"", "", "", c.build_line});
    if (c.url) {
      ::setenv(kManifestUrlVariable, c.url->c_str(), 1);
    } else {
      ::unsetenv(kManifestUrlVariable);
    }
    // Takes only the address from the environment again and leaves the fixture's other settings
    // alone. A variable set to "" is not the same as none: it gives an empty address, which fails
    // to parse, while a removed one leads to the default address.
    settings_.manifest_url = WebviewRuntimeSettings::from_environment().manifest_url;
    const std::size_t before = requests().size();
    EXPECT_EQ(run_check(), c.error);
    ASSERT_EQ(requests().size(), before + (c.requested ? 1 : 0));
    if (c.requested) {
      EXPECT_EQ(requests().back()["path"], c.url ? "/webview2/config/x86/x86.json" : "/webview2/config/default/x86.json");
      EXPECT_EQ(requests().back()["user_agent"], "vornw-platform-next-webview2/1");
    }
  }
  ::setenv(kRuntimeVersionsForTestingVariable, sandbox_.root().c_str(), 1);  // a folder cannot be read
  // Detection treats the unreadable file as "no version" and stays silent, so the failure first
  // becomes visible when the build is read.
  EXPECT_EQ(run_check(), "读取 Windows Build 失败：Is a directory");
}

// However the remote manifest fails, the check must go on with the built-in one. The message
// "embedded" in the result proves that it did, and the console line must name the reason.
TEST_F(RuntimeFlow, UnusableRemoteManifestsFallBackToTheBuiltInOne) {
  const std::string https_manifest = double_->https_url("/webview2/config/x86.json");
  struct Case {
    const char* name;
    json section;
    std::string url;
    std::string failure;  // the start of the console line's failure text
  };
  json no_enabled = valid_manifest();
  no_enabled.erase("enabled");
  // An empty url keeps the fixture's address. The slow answer takes 3000 ms against the 2 s limit
  // from SetUp, 11 redirects are one more than allowed, and 1100000 spaces with "{}" exceed the
  // 1048576 bytes a manifest may have.
  const Case cases[] = {
      {"500", {{"faults", {{{"path", "manifest"}, {"do", "raw"}, {"status", 500}, {"body", "{}"}}}}}, "",
       "WebView2 清单返回 HTTP 500 Internal Server Error："},
      {"404", json::object(), "", "WebView2 清单返回 HTTP 404 Not Found："},
      {"unreachable", json::object(), "http://127.0.0.1:1/x86.json", "请求 WebView2 清单失败："},
      {"invalid JSON", {{"manifest_text", "{\"enabled\": tru"}}, "", "解析 WebView2 清单失败："},
      {"no enabled", {{"manifest", no_enabled}}, "", "解析 WebView2 清单失败：missing field `enabled`"},
      {"slow", {{"manifest", valid_manifest()}, {"faults", {{{"path", "manifest"}, {"delay_ms", 3000}}}}}, "",
       "请求 WebView2 清单失败："},
      {"11 redirects", {{"manifest", valid_manifest()}}, double_->http_url("/webview2/hops/11/config/x86.json"),
       "请求 WebView2 清单失败：Maximum (10) redirects followed"},
      {"https redirected to http",
       {{"manifest", valid_manifest()},
        {"faults", {{{"path", "manifest"}, {"times", 1}, {"do", "redirect"}, {"location", double_->http_url("/webview2/config/x86.json")}}}}},
       https_manifest, "请求 WebView2 清单失败：redirect to http://127.0.0.1:"},
      {"larger than 1 MiB", {{"manifest_text", std::string(1100000, ' ') + "{}"}}, "",
       "请求 WebView2 清单失败：the manifest is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.section);
    if (!c.url.empty()) settings_.manifest_url = c.url;
    std::string console;
    EXPECT_EQ(run_check(&console), "当前 WebView2 策略不允许自动安装（embedded）。");
    const std::string line = "[webview2] static manifest unavailable (" + c.failure;
    EXPECT_NE(console.find(line), std::string::npos) << console;
    EXPECT_NE(console.find("); using verified embedded manifest, build=19045\n"), std::string::npos) << console;
    // A check that starts on https must not be led to plain http, so no request of this case may
    // show up on another listener.
    if (c.url.starts_with("https:")) {
      for (const auto& r : requests()) EXPECT_EQ(r["listener"], "https") << r.dump();
    }
    // Back to an address that works, since the cases with an empty url do not set their own.
    settings_.manifest_url = double_->http_url("/webview2/config/x86.json");
  }
  // Ten redirects in a row are followed, on HTTPS as well.
  json remote = valid_manifest();
  // This manifest refuses the download too, but its message reads "remote", which tells the two
  // sources apart in the result.
  remote["policy"]["download_on_missing"] = false;
  serve(json{{"manifest", remote}});
  settings_.manifest_url = double_->https_url("/webview2/hops/10/config/x86.json");
  EXPECT_EQ(run_check(), "当前 WebView2 策略不允许自动安装（remote）。");
  EXPECT_EQ(requests_of("hop").size(), 10u);
  // With the remote manifest gone as well there is nothing left to fall back to, so a bad built-in
  // manifest is an error and not just a console line.
  settings_.embedded_manifest = "{\"enabled\":true}";
  serve(json::object());
  EXPECT_EQ(run_check(), "内置 WebView2 清单无效：missing field `platform` at line 1 column 16");
}

TEST_F(RuntimeFlow, ManifestPolicyComesBeforeItsMinimum) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string installed;
    std::string build;
    std::string error;  // "" success
    bool downloads;
  };
  const Case cases[] = {
      {"enabled false wins over a low minimum",
       [](json& m) { m["enabled"] = false; m["minimum_runtime_version"] = "100.0.0.0"; }, "105.0.0.0", "19045",
       "WebView2 CDN 分发已关闭。", false},
      {"unsupported platform", [](json& m) { m["platform"]["supported"] = false; }, "", "19045",
       "当前 Windows 平台不支持 WebView2：remote", false},
      {"download_on_missing false before the build", [](json& m) { m["policy"]["download_on_missing"] = false; }, "",
       "10240", "当前 WebView2 策略不允许自动安装（remote）。", false},
      {"build below the minimum", [](json&) {}, "", "17133",
       "当前 Windows Build 17133 低于运行环境要求 17134，请使用兼容版客户端。", false},
      {"no artifact", [](json& m) { m["artifact"] = nullptr; }, "", "19045", "静态清单未提供 WebView2 安装包。", false},
      {"artifact check", [](json& m) { m["artifact"]["architecture"] = "X86"; }, "", "19045",
       "WebView2 安装包架构不匹配：收到 X86，需要 x86。", false},
      {"a low manifest minimum accepts 105.0.0.0", [](json& m) { m["minimum_runtime_version"] = "100.0.0.0"; },
       "105.0.0.0", "19045", "", false},
      {"an empty minimum keeps 109.0.0.0", [](json& m) { m["minimum_runtime_version"] = ""; }, "105.0.0.0", "19045",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An installer cached by an earlier case would be reused, and the count of installer requests
    // would be wrong.
    fs::remove_all(installer_dir());
    json manifest = valid_manifest();
    c.change(manifest);
    serve(json{{"manifest", manifest}});
    write_versions({c.installed.empty() ? "" : reg_line(c.installed), "", "", c.build});
    EXPECT_EQ(run_check(), c.error);
    EXPECT_EQ(requests_of("installer").size(), c.downloads ? 1u : 0u);
  }
}

TEST_F(RuntimeFlow, DownloadsVerifiesRunsAndWaits) {
  std::string console;
  EXPECT_EQ(run_check(&console), "");
  ASSERT_EQ(requests_of("installer").size(), 1u);
  // No partial file was there, so the whole file is asked for without a Range.
  EXPECT_TRUE(requests_of("installer")[0]["range"].is_null());
  EXPECT_EQ(requests_of("installer")[0]["user_agent"], "vornw-platform-next-webview2/1");
  EXPECT_EQ(vornw::testing::slurp(cached_installer()), SignedInstaller::get().bytes());
  EXPECT_FALSE(fs::exists(partial()));
  ASSERT_EQ(installer_runs().size(), 1u);
  EXPECT_EQ(installer_runs()[0]["args"], json::array({"/silent", "/install"}));
  // The line was written by the installer double, so the check ended on what the installer did and
  // not on an earlier state.
  EXPECT_EQ(versions_line(0), reg_line("120.0.0.0"));
  EXPECT_NE(console.find("[webview2] runtime installation completed\n"), std::string::npos) << console;

  // Installed a little after the installer's exit: the wait ends then.
  write_versions({"", "", "", "19045"});
  // The runtime is gone from the versions file again, but the cached installer stays. 400 ms
  // covers several polls of 50 ms and remains well under the wait of 3 s.
  write_installer_scenario(json{{"install_after_ms", 400}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_check(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(requests_of("installer").size(), 1u);  // the cached installer was reused

  // Never installed: the wait ends with its text.
  write_versions({"", "", "", "19045"});
  // Without "install_after_ms" the double runs and exits but records no version, so the check can
  // only run out of time; the shorter wait keeps the test quick.
  write_installer_scenario(json::object());
  settings_.install_wait = 600ms;
  EXPECT_EQ(run_check(), "WebView2 安装程序已运行，但系统仍未检测到可用运行时。");

  // Exit codes and a death by signal.
  write_installer_scenario(json{{"install_after_ms", 0}, {"exit_code", 5}});
  // The scenario also installs a version, yet the exit code alone decides and the check fails.
  EXPECT_EQ(run_check(), "WebView2 安装程序退出码为 5。");
  // The run before may have recorded a version, with which the next check would pass at its first
  // step and start no installer.
  write_versions({"", "", "", "19045"});
  write_installer_scenario(json{{"signal", 9}});
  // The double kills itself with signal 9, which arrives as 128 + 9.
  EXPECT_EQ(run_check(), "WebView2 安装程序退出码为 137。");
}

TEST_F(RuntimeFlow, OfflineAVerifiedCachedInstallerIsVerifiedAgainAndRun) {
  // Neither this address nor the artifact's is served, so the remote manifest fails, the built-in
  // one takes over, and only a file already in the cache can lead to success.
  settings_.manifest_url = "http://127.0.0.1:1/x86.json";
  json embedded = valid_manifest();
  embedded["artifact"]["url"] = "http://127.0.0.1:1/MicrosoftEdgeWebView2RuntimeInstallerX86.exe";
  settings_.embedded_manifest = embedded.dump(2);
  // rfind with position 0 finds the text only at the very start, so this is a prefix test; the
  // rest of the message comes from the transfer and is left open.
  EXPECT_EQ(run_check().rfind("下载 WebView2 安装包失败：", 0), 0u);  // nothing cached: the download fails

  place(cached_installer(), SignedInstaller::get().bytes());
  EXPECT_EQ(run_check(), "");
  EXPECT_EQ(installer_runs().size(), 1u);
  // The whole run went by without the services double.
  EXPECT_TRUE(requests().empty());

  place(cached_installer(), vornw::testing::slurp(SignedInstaller::get().unsigned_file()));
  // The unsigned file gets its own true digest, and its size below, so it passes both of these
  // checks and only the signature check can stop it.
  embedded["artifact"]["sha256"] = [] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string bytes = vornw::testing::slurp(SignedInstaller::get().unsigned_file());
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
  }();
  embedded["artifact"]["size_bytes"] = fs::file_size(SignedInstaller::get().unsigned_file());
  settings_.embedded_manifest = embedded.dump(2);
  // Takes away the version the previous run installed; otherwise the check would pass before it
  // looked at the installer.
  write_versions({"", "", "", "19045"});
  EXPECT_EQ(run_check(), "WebView2 Authenticode 签名无效：状态 NotSigned，发布者 。");
  EXPECT_EQ(installer_runs().size(), 1u);  // an unsigned installer never runs
}

TEST_F(RuntimeFlow, SignatureThroughTheProbe) {
  const fs::path good = SignedInstaller::get().signed_file();
  EXPECT_TRUE(verify_installer_signature(good, settings_));
  // The signature is still valid, only the publisher differs, so the refusal must come from the
  // name and show the status Valid.
  settings_.expected_signer = "Microsoft Corporation";
  auto other = verify_installer_signature(good, settings_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().rfind("WebView2 Authenticode 签名无效：状态 Valid，发布者 CN=Ardent Client, ", 0), 0u)
      << other.error();
  settings_.signature_probe = {"/nonexistent/vornw-signature-probe", SignedInstaller::get().pki().root, 5s};
  EXPECT_EQ(error_of(verify_installer_signature(good, settings_)), "校验 WebView2 Authenticode 签名失败：No such file or directory");
  const fs::path failing = sandbox_.root() / "failing-probe";
  // Prints a report with the status Valid but exits with 3. The exit code has to win, and the
  // output must not be read.
  place(failing, "#!/bin/sh\necho '{\"Status\":\"Valid\"}'\nexit 3\n");
  settings_.signature_probe = {failing, SignedInstaller::get().pki().root, 5s};
  EXPECT_EQ(error_of(verify_installer_signature(good, settings_)), "WebView2 Authenticode 校验命令执行失败。");
}

// The probe of this case is built to swap the cached installer, so starting that file by its name
// would run bytes that were never checked. The missing marker and the single run in the journal
// show that the sealed copy was started.
TEST_F(RuntimeFlow, TheInstallerThatRunsIsTheOneVerified) {
  const fs::path dir = sandbox_.root();
  settings_.signature_probe = {testkit::write_swapping_probe(dir, VORNW_SIGNATURE_PROBE_EXE, cached_installer()),
                               SignedInstaller::get().pki().root, 20s};
  EXPECT_EQ(run_check(), "");
  EXPECT_FALSE(fs::exists(testkit::swapped_ran_marker(dir)));
  EXPECT_EQ(installer_runs().size(), 1u);
  // Nobody but root enters the folder of the verified copy, which has no name there.
  struct stat st {};
  ASSERT_EQ(::stat((installer_dir() / "sealed").c_str(), &st), 0);
  // 0700 gives the owner full access and group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(installer_dir() / "sealed"));
}

TEST_F(RuntimeFlow, InstallerFileChecks) {
  const std::string& bytes = SignedInstaller::get().bytes();
  RuntimeArtifact a = artifact();
  const fs::path file = sandbox_.root() / "check.exe";
  place(file, bytes);
  EXPECT_TRUE(verify_runtime_installer(file, a));
  std::string upper = a.sha256;
  // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  a.sha256 = upper;
  EXPECT_TRUE(verify_runtime_installer(file, a));
  // 65 digits can match no SHA-256. The size is still right, so the refusal comes from the digest
  // comparison.
  a.sha256 += "0";
  EXPECT_EQ(error_of(verify_runtime_installer(file, a)), "WebView2 安装包 SHA-256 校验失败。");
  a = artifact();
  a.size_bytes += 1;
  EXPECT_EQ(error_of(verify_runtime_installer(file, a)),
            fmt::format("WebView2 安装包大小校验失败：收到 {}，期望 {}。", bytes.size(), bytes.size() + 1));
  EXPECT_EQ(error_of(verify_runtime_installer(sandbox_.root() / "missing.exe", a)),
            "读取 WebView2 安装包大小失败：No such file or directory");
  fs::create_symlink(file, sandbox_.root() / "link.exe");
  // The link leads to a file that matches the artifact, so being a link is the only reason for the
  // refusal.
  EXPECT_EQ(error_of(verify_runtime_installer(sandbox_.root() / "link.exe", artifact())),
            "读取 WebView2 安装包大小失败：Not a regular file");
}

TEST_F(RuntimeFlow, DownloadResumesRestartsAndStops) {
  const std::string& bytes = SignedInstaller::get().bytes();
  const std::string size = std::to_string(bytes.size());
  auto installer_fault = [](json fault) {
    fault["path"] = "installer";
    return json{{"faults", json::array({fault})}};
  };
  struct Case {
    const char* name;
    std::optional<std::string> installer;  // in the folder before
    std::optional<std::string> part;
    json section;
    std::string error;                    // "" success
    std::vector<std::string> ranges;      // Range of each request ("" none)
    std::optional<std::size_t> part_after;  // length of the partial file after a failure
  };
  // One changed byte in the middle keeps the length, so the size check passes and only the digest
  // can tell the difference.
  std::string wrong_digest = bytes;
  wrong_digest[wrong_digest.size() / 2] ^= 0x55;
  const std::string head = bytes.substr(0, 100);
  // `ranges` pins both the number of requests and the way taken: {} is no network at all,
  // {"bytes=100-"} a resume, and {"bytes=100-", ""} a resume given up for one full download. Where
  // the server ignores the Range, the partial file holds 100 times 'z', so a file that kept them
  // would fail the content comparison. A full-length partial asks for a range that begins at its
  // end, which is answered with 416.
  const Case cases[] = {
      {"a valid installer is reused", bytes, std::nullopt, json::object(), "", {}, std::nullopt},
      {"right size, wrong digest", wrong_digest, std::nullopt, json::object(), "", {""}, std::nullopt},
      {"a verified partial file is renamed", std::nullopt, bytes, json::object(), "", {}, std::nullopt},
      {"partial of 100 bytes, 206", std::nullopt, head, json::object(), "", {"bytes=100-"}, std::nullopt},
      {"partial of 100 bytes, 200", std::nullopt, std::string(100, 'z'), installer_fault({{"do", "ignore_range"}}), "",
       {"bytes=100-"}, std::nullopt},
      {"206 from the start to a resumed request: the partial file is discarded, then the whole file", std::nullopt,
       head, installer_fault({{"do", "range_from"}, {"from", 0}}), "", {"bytes=100-", ""}, std::nullopt},
      {"206 past the partial file's end: discarded, then the whole file", std::nullopt, head,
       installer_fault({{"do", "range_from"}, {"from", 150}}), "", {"bytes=100-", ""}, std::nullopt},
      {"206 without Content-Range: discarded, then the whole file", std::nullopt, head,
       installer_fault({{"do", "range_from"}, {"from", 100}, {"no_content_range", true}}), "", {"bytes=100-", ""},
       std::nullopt},
      {"full-length partial with a wrong digest: 416, then the whole file", std::nullopt, wrong_digest,
       json::object(), "", {"bytes=" + size + "-", ""}, std::nullopt},
      {"a second 416", std::nullopt, head, installer_fault({{"do", "raw"}, {"status", 416}}),
       "下载 WebView2 安装包返回 HTTP 416 Range Not Satisfiable。", {"bytes=100-", ""}, std::nullopt},
      {"404", std::nullopt, std::nullopt, installer_fault({{"do", "raw"}, {"status", 404}}),
       "下载 WebView2 安装包返回 HTTP 404 Not Found。", {""}, std::nullopt},
      {"500 keeps the partial file", std::nullopt, head, installer_fault({{"do", "raw"}, {"status", 500}}),
       "下载 WebView2 安装包返回 HTTP 500 Internal Server Error。", {"bytes=100-"}, 100},
      {"a body longer than size_bytes stops at it", std::nullopt, std::nullopt,
       installer_fault({{"do", "oversize"}, {"extra", 300000}}),
       "写入 WebView2 安装包失败：the body runs past the expected " + size + " bytes", {""}, std::nullopt},
      {"an unreachable CDN", std::nullopt, std::nullopt, json{{"installer_url", "http://127.0.0.1:1/i.exe"}},
       "下载 WebView2 安装包失败：", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty folder, so a case sees only the files it places itself.
    fs::remove_all(installer_dir());
    fs::create_directories(installer_dir());
    if (c.installer) place(cached_installer(), *c.installer);
    if (c.part) place(partial(), *c.part);
    json section = c.section;
    RuntimeArtifact a = artifact();
    if (section.contains("installer_url")) {
      // "installer_url" is meant for the artifact and not for the double, so it is taken out
      // before the section is served.
      a.url = section["installer_url"];
      section.erase("installer_url");
    }
    serve(section);
    auto result = download_runtime_installer(installer_dir(), a, settings_);
    std::vector<std::string> ranges;
    // A request without Range is journalled as null and noted as "", the same sign the expected
    // list uses.
    for (const auto& r : requests_of("installer")) ranges.push_back(r["range"].is_null() ? "" : r["range"].get<std::string>());
    EXPECT_EQ(ranges, c.ranges);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, cached_installer());
      EXPECT_EQ(vornw::testing::slurp(cached_installer()), bytes);
      EXPECT_FALSE(fs::exists(partial()));
      continue;
    }
    ASSERT_FALSE(result);
    // Only the beginning is compared, because the unreachable case ends in a text from the
    // transfer that is not fixed here.
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
    if (c.part_after) {
      EXPECT_EQ(fs::file_size(partial()), *c.part_after);
    }
    // Holds for each failing case, above all for the body with 300000 extra bytes: the partial
    // file must not grow past the size in the artifact.
    if (fs::exists(partial())) {
      EXPECT_LE(fs::file_size(partial()), bytes.size());
    }
  }
}

TEST_F(RuntimeFlow, ABrokenBodyIsResumedAtTheNextStartAndABadDownloadIsDeleted) {
  fs::create_directories(installer_dir());
  // "times": 1 limits the fault to the first request, which breaks off after 5000 bytes; the
  // second is served as usual.
  serve(json{{"faults", json::array({json{{"path", "installer"}, {"times", 1}, {"do", "cut"}, {"after", 5000}}})}});
  auto first = download_runtime_installer(installer_dir(), artifact(), settings_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("写入 WebView2 安装包失败：", 0), 0u) << first.error();
  // The bytes that came before the break have to stay, since their number is what the next request
  // starts from.
  EXPECT_EQ(fs::file_size(partial()), 5000u);
  auto second = download_runtime_installer(installer_dir(), artifact(), settings_);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(requests_of("installer").size(), 2u);
  EXPECT_EQ(requests_of("installer")[1]["range"], "bytes=5000-");
  // Equal content shows that the second part was joined exactly where the first one ended.
  EXPECT_EQ(vornw::testing::slurp(cached_installer()), SignedInstaller::get().bytes());

  fs::remove_all(installer_dir());
  fs::create_directories(installer_dir());
  RuntimeArtifact wrong = artifact();
  // Only the digest is wrong, so the transfer runs to its end and the verification fails
  // afterwards. Neither name may be left, or the next call would start from bad bytes.
  wrong.sha256 = std::string(64, '0');
  EXPECT_EQ(error_of(download_runtime_installer(installer_dir(), wrong, settings_)), "WebView2 安装包 SHA-256 校验失败。");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(cached_installer()));
}

// ---------------------------------------------------------------------------
// The built-in manifest.

TEST(EmbeddedRuntimeManifest, ReadsWithItsFifteenKeysInOrder) {
  const std::string_view text = embedded_runtime_manifest();
  auto manifest = read_runtime_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(manifest->enabled);
  EXPECT_EQ(manifest->minimum_runtime_version, "109.0.0.0");
  EXPECT_EQ(manifest->policy.min_windows_build, 17134u);
  ASSERT_TRUE(manifest->artifact);
  EXPECT_EQ(manifest->artifact->size_bytes, 188363984u);
  EXPECT_TRUE(manifest->artifact->url.ends_with("/runtime/webview2/evergreen/x86/MicrosoftEdgeWebView2RuntimeInstallerX86.exe"));
  // The built-in artifact has to pass the same checks as a remote one, or the fallback could not
  // lead to an installation.
  EXPECT_TRUE(validate_runtime_artifact(*manifest->artifact));
  // ordered_json keeps the keys as they stand in the text, while plain json sorts them, which
  // would hide a change of order and spoil the comparison of the dump below.
  const auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "service", "fetched_at", "enabled", "provider", "cdn_origin",
                                            "manifest_url", "runtime_client_id", "minimum_runtime_version",
                                            "manifest_signature", "request", "platform", "policy", "artifact", "message"}));
  EXPECT_EQ(ordered.dump(2), text);  // two-space indentation, one key per line
  // The placeholder must still be in the default address, as it is filled in only when the address
  // is built for the request.
  EXPECT_TRUE(WebviewRuntimeSettings::from_environment().default_manifest_url.ends_with("/config/webview2/evergreen/{architecture}.json"));
}

}  // namespace
}  // namespace vornw::shell
