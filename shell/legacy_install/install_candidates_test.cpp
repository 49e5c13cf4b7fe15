/*
 * Tests the search for the game's folder from text handling up to the cached resolution. The first
 * tests compare folder texts and the order of candidates, steering the scan through environment
 * variables and a database in a sandbox. The inspection tests build small game folders, copy
 * signed or unsigned programs into them and run the real inspection with a probe. Environment,
 * clock and cache are shared by the process, so the tests set or clear what they depend on.
 */
#include "shell/legacy_install/install_candidates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/monotonic_clock.h"
#include "base/test_support.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "testkit/support/signature_probe/signed_clients_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Writes each entry as "folder <label>", so one comparison covers order, folder and label.
std::vector<std::string> texts(const std::vector<InstallCandidateEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.folder + " <" + e.label + ">");
  return out;
}

// Clears the program-root variables for the scope of a test.
struct CleanRoots {
  CleanRoots() {
    // With these unset, the scan's loop over the program roots adds nothing to the expected lists.
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) ::unsetenv(name);
  }
};

TEST(InstallCandidates, FolderTexts) {
  struct Case {
    std::string text, trimmed, key, compared;
  };
  // The second text ends in a blank, so trimming separators alone changes nothing, while the key
  // form drops the blanks first and then the separator. "///" keeps its text when trimmed but has
  // an empty key.
  const Case cases[] = {
      {"/games/ArdentHero//", "/games/ArdentHero", "/games/ArdentHero", "/games/ardenthero"},
      {" \u3000C:\\VornGame\\ArdentHero\\ ", " \u3000C:\\VornGame\\ArdentHero\\ ", "C:/VornGame/ArdentHero",
       "c:/vorngame/ardenthero"},
      {"///", "///", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_trailing_separators(c.text), c.trimmed);
    EXPECT_EQ(normalize_dir_key(c.text), c.key);
    EXPECT_EQ(normalize_dir_text(c.text), c.compared);
  }
}

TEST(InstallCandidates, DeepScanRootsAreASettingOfTheEnvironment) {
  CleanRoots clean;
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> roots;
  };
  // Unset, empty and separator-only values all fall back to "/". Empty parts between colons are
  // dropped, and a trailing "/" stays in the root.
  const Case cases[] = {
      {nullptr, {"/"}},
      {"", {"/"}},
      {"/mnt/d:/mnt/e/", {"/mnt/d", "/mnt/e/"}},
      {"::/srv/games::", {"/srv/games"}},
      {":", {"/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv(kDeepScanRootsVariable, c.value, 1);
    } else {
      ::unsetenv(kDeepScanRootsVariable);
    }
    EXPECT_EQ(LegacyInstallSettings::from_environment().deep_scan_roots, c.roots);
  }
  // The deep scan searches them.
  ::setenv(kDeepScanRootsVariable, "/srv/games", 1);
  bool searched = false;
  for (const auto& entry : scan_legacy_install_candidates(LegacyInstallSettings::from_environment().deep_scan_roots))
    searched = searched || entry.folder.starts_with("/srv/games/VornGame");
  EXPECT_TRUE(searched);
  ::unsetenv(kDeepScanRootsVariable);
}

TEST(InstallCandidates, SourcesInOrderWithoutDuplicates) {
  Sandbox box;
  CleanRoots clean;
  const std::string program = box.program().string();
  const std::string local = box.local().string();
  const std::string root = box.root().string();
  const std::string s = " <" + std::string(kScanLabel) + ">", r = " <" + std::string(kRecordedLabel) + ">";
  // The four names in the order add_named_install_candidates appends them; the base comes without
  // a trailing separator, so the root is passed as "".
  auto named = [](const std::string& base, const std::string& label) {
    return std::vector<std::string>{base + "/ArdentHero" + label, base + "/Ardent英雄" + label,
                                    base + "/VornGame" + label, base + "/VornGame/ArdentHero" + label};
  };
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  // Only the program folder (with the named folders beside it and its parent) and LOCALAPPDATA.
  auto plain = concat({{program + s}, named(root, s), named(fs::path(root).parent_path().string(), s),
                       named(local, s)});
  // Thirteen entries: the program folder, four names beside it, four beside its parent and four
  // under LOCALAPPDATA.
  EXPECT_EQ(texts(scan_legacy_install_candidates()), plain);

  // The environment's folder with a trailing separator, below a root without parent.
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", "/Game/", 1);
  auto with_env = texts(scan_legacy_install_candidates());
  ASSERT_GE(with_env.size(), 5u);
  // "/Game/" loses its separator and gives itself and four names under "/". As "/" has no parent,
  // the entries after these five come from other sources.
  EXPECT_EQ(std::vector<std::string>(with_env.begin(), with_env.begin() + 5),
            concat({{"/Game" + s}, named("", s)}));

  // The recorded folder comes first and keeps its label when the environment repeats it
  // in another letter case and with "\" separators.
  box.write("programdata/Vorn.net/Vornnet.db", "[82]\nInstallPath=/Games/VornGame/ArdentHero\n");
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", "\\games\\vorngame\\ardenthero\\", 1);
  auto recorded = texts(scan_legacy_install_candidates());
  ASSERT_GE(recorded.size(), 8u);
  // The recorded folder gives nine raw entries, two of which repeat it through its parent and
  // grandparent, leaving seven. The environment's spelling of the same folder adds nothing new, so
  // the eighth entry is already the program folder.
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + 8),
            (std::vector<std::string>{"/Games/VornGame/ArdentHero" + r, "/Games/VornGame/Ardent英雄" + r,
                                      "/Games/VornGame/VornGame" + r, "/Games/VornGame/VornGame/ArdentHero" + r,
                                      "/Games/ArdentHero" + r, "/Games/Ardent英雄" + r, "/Games/VornGame" + r,
                                      program + s}));
  for (const auto& line : recorded) EXPECT_EQ(line.find("\\games"), std::string::npos) << line;

  // Program roots always; deep scan roots only when deep.
  ::unsetenv("VORNW_LEGACY_ARDENT_INSTALL_DIR");
  box.write("programdata/Vorn.net/Vornnet.db", "");
  ::setenv("ProgramFiles", "/pf", 1);
  // The second root ends in a separator, to show that joining does not double it.
  const std::vector<std::string> deep_roots{"/mnt/d", "/mnt/e/"};
  auto quick = texts(scan_legacy_install_candidates());
  auto deep = texts(scan_legacy_install_candidates(deep_roots));
  EXPECT_NE(std::find(quick.begin(), quick.end(), "/pf/VornGame/ArdentHero" + s), quick.end());
  EXPECT_EQ(std::find(quick.begin(), quick.end(), "/mnt/d/VornGame" + s), quick.end());
  auto at = std::find(deep.begin(), deep.end(), "/mnt/d/VornGame" + s);
  // Also fails when nothing was found, so the range of five below stays within the list.
  ASSERT_GE(deep.end() - at, 5);
  EXPECT_EQ(std::vector<std::string>(at, at + 5),
            (std::vector<std::string>{"/mnt/d/VornGame" + s, "/mnt/d/VornGame/ArdentHero" + s, "/mnt/e/VornGame" + s,
                                      "/mnt/e/VornGame/ArdentHero" + s, "/pf/VornGame" + s}));
  ::unsetenv("ProgramFiles");
}

// The two bytes in Ardent.exe satisfy the layout check; tests that need a particular signature
// copy a fixture over them.
void make_layout(const fs::path& dir, bool launcher = true, const char* config = "Config",
                 const char* list = "serverlist.ini") {
  fs::create_directories(dir / config);
  testing::put(dir / "Ardent.exe", "MZ");
  if (launcher) testing::put(dir / "launcher.exe", "x");
  testing::put(dir / config / list, "node\n");
}

class InstallInspection : public ::testing::Test {
 protected:
  // Created once for the suite and shared by its tests, before the first fixture object is built.
  static void SetUpTestSuite() { clients_ = new testing::SignedClients(); }
  static void TearDownTestSuite() { delete clients_; }
  void TearDown() override {
    // The replaced clock refers to a local variable of the finished test, so it must be removed
    // before anything else asks for the time. The cached answer would likewise reach the next
    // test.
    set_monotonic_clock_for_testing(nullptr);
    invalidate_install_dir_cache();
  }
  static fs::path fixture(const char* name) { return clients_->pki().root.parent_path().parent_path() / name; }
  static inline testing::SignedClients* clients_ = nullptr;
  // Initialised anew for each test from clients_, which SetUpTestSuite has already filled.
  const SignatureProbeSettings probe_{VORNW_SIGNATURE_PROBE_EXE, clients_->pki().root, std::chrono::seconds(60)};
};

TEST_F(InstallInspection, LayoutAndSignature) {
  Sandbox box;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool available;
    // No value means that the signature check must not have run.
    std::optional<std::string> status;
  };
  // The case with another publisher separates the two conditions: its status is "Valid", yet the
  // folder is not available.
  const Case cases[] = {
      {"signed by the publisher, server list in other letter case",
       [](const fs::path& d) {
         make_layout(d, true, "config", "ServerList.INI");
         fs::copy_file(fixture("good.exe"), d / "Ardent.exe", fs::copy_options::overwrite_existing);
       },
       true, "Valid"},
      {"unsigned", [](const fs::path& d) {
         make_layout(d);
         fs::copy_file(fixture("plain.exe"), d / "Ardent.exe", fs::copy_options::overwrite_existing);
       }, false, "NotSigned"},
      {"another publisher", [](const fs::path& d) {
         make_layout(d);
         fs::copy_file(fixture("other.exe"), d / "Ardent.exe", fs::copy_options::overwrite_existing);
       }, false, "Valid"},
      {"no launcher.exe: no probe", [](const fs::path& d) { make_layout(d, false); }, false, std::nullopt},
      {"missing folder", [](const fs::path&) {}, false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = box.root() / ("game" + std::to_string(n++));
    c.make(dir);
    // The added "//" must not show in the reported path.
    auto candidate = inspect_install_candidate(probe_, dir.string() + "//", "manual");
    EXPECT_EQ(candidate.path, dir.string());
    EXPECT_EQ(candidate.source, "manual");
    EXPECT_EQ(candidate.available, c.available);
    EXPECT_EQ(candidate.signature_status, c.status);
    if (!c.status) {
      EXPECT_FALSE(candidate.signature_subject || candidate.signature_error || candidate.client_signature_date);
    }
    if (c.available) {
      EXPECT_EQ(candidate.client_signature_date, "2023-11-14");
      EXPECT_TRUE(candidate.signature_publisher_matched);
    }
  }
}

TEST_F(InstallInspection, ResolutionCachesItsAnswerForThirtySeconds) {
  Sandbox box;
  CleanRoots clean;
  MonotonicTime clock = std::chrono::steady_clock::now();
  // The clock is captured by reference, so adding to the variable moves the time the cache sees
  // without waiting.
  set_monotonic_clock_for_testing([&] { return clock; });
  invalidate_install_dir_cache();
  EXPECT_EQ(resolve_legacy_install_dir(probe_), std::nullopt);

  fs::path game = box.root() / "VornGame" / "ArdentHero";
  make_layout(game);
  fs::copy_file(fixture("good.exe"), game / "Ardent.exe", fs::copy_options::overwrite_existing);
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", (box.root() / "VornGame").c_str(), 1);
  // At 10 seconds the stored "none" still hides the new folder. Another 20 bring its age to
  // exactly 30, where it no longer counts and a new scan runs.
  clock += std::chrono::seconds(10);
  EXPECT_EQ(resolve_legacy_install_dir(probe_), std::nullopt);  // "none" is served from the cache too
  clock += std::chrono::seconds(20);
  EXPECT_EQ(resolve_legacy_install_dir(probe_), game);  // found beside the override

  fs::remove_all(game);
  // The folder is gone but the answer is still fresh, so the cache returns it without looking at
  // the disk; only the invalidation below forces a new scan.
  EXPECT_EQ(resolve_legacy_install_dir(probe_), game);
  invalidate_install_dir_cache();
  EXPECT_EQ(resolve_legacy_install_dir(probe_), std::nullopt);
}

TEST_F(InstallInspection, ParallelScanKeepsOrder) {
  Sandbox box;
  EXPECT_EQ(scan_install_candidates_parallel(probe_, {}).value().size(), 0u);
  std::vector<InstallCandidateEntry> entries;
  for (int i = 0; i < 6; ++i) {
    fs::path dir = box.root() / ("g" + std::to_string(i));
    // Odd folders get a layout without launcher.exe, so no signature check starts; even ones do
    // not exist. The alternating has_client_exe then shows whether a result landed in the wrong
    // slot.
    if (i % 2) make_layout(dir, false);
    entries.push_back({dir.string(), i % 2 ? "a" : "b"});
  }
  auto records = scan_install_candidates_parallel(probe_, entries).value();
  ASSERT_EQ(records.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(records[i].path, entries[i].folder);
    EXPECT_EQ(records[i].has_client_exe, i % 2 == 1);
  }
}

TEST_F(InstallInspection, QuickLookupAndNotFoundText) {
  Sandbox box;
  CleanRoots clean;
  fs::path game = box.root() / "deep" / "VornGame" / "ArdentHero";
  make_layout(game);  // unsigned: found by the quick look-up all the same
  // The scan tries deep/VornGame first, which lacks the game's files, and then the ArdentHero
  // folder inside it.
  EXPECT_EQ(find_installed_client_dir(std::vector<std::string>{(box.root() / "deep").string()}), game);

  std::string text = client_not_found_error("无法启动游戏");
  // With no recorded folder and no override, the program folder leads the list; the "；" after it
  // shows that more candidates follow.
  EXPECT_TRUE(text.starts_with("未找到 Ardent 英雄客户端，无法启动游戏。请先完成下载解压，或设置 "
                               "VORNW_LEGACY_ARDENT_INSTALL_DIR 指向包含 Ardent.exe、launcher.exe 与 "
                               "Config\\serverlist.ini 的目录。已检查：" +
                               box.program().string() + "；"))
      << text;
}

}  // namespace
}  // namespace vornw::shell
