/*
 * Checks the lookup and reading of Vornnet.db, the rules for game folder names and whole installs,
 * the choice of delivery folders and the install folder cache. Tests that touch files start with a
 * Sandbox, which points the program folder and the known-folder variables at a temporary tree,
 * then write files there and compare the answers. Steps within a test build on each other, as
 * files and variables set earlier stay in force for later expectations. The cache tests replace
 * the process-wide monotonic clock instead, and must empty the cache and restore the clock before
 * they end.
 */
#include "shell/legacy_paths/legacy_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/monotonic_clock.h"
#include "shell/legacy_paths/sandbox_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Lays out the four pieces of an install: two executables, the config folder and the list file in
// it. The last two names are parameters so a test can vary their letter case. The folders come
// first because an ofstream creates files but no folders.
void make_install(const fs::path& dir, const char* config = "Config", const char* list = "serverlist.ini") {
  fs::create_directories(dir / config);
  for (const fs::path& file : {dir / "Ardent.exe", dir / "launcher.exe", dir / config / list}) {
    std::ofstream(file) << "x";
  }
}

TEST(LegacyDbPath, FirstExistingCandidateElseProgramDataFolderCreated) {
  Sandbox box;
  fs::path roaming_db = box.roaming() / "com.vornw.ardentrally" / "Vorn.net" / "Vornnet.db";
  // Sandbox::write takes a path below its root, hence the relative form. With no Vorn.net folder
  // under program data, the roaming file is the candidate that exists.
  box.write(fs::relative(roaming_db, box.root()), "[VornNet]\n");
  EXPECT_EQ(legacy_db_path().value(), roaming_db);
  // Finding an existing file must not create the program data folder as a side effect.
  EXPECT_FALSE(fs::exists(box.program_data() / "Vorn.net"));

  fs::remove(roaming_db);
  // With no candidate left, the answer names a file that does not exist yet; its folder alone is
  // made.
  EXPECT_EQ(legacy_db_path().value(), box.program_data() / "Vorn.net" / "Vornnet.db");
  EXPECT_TRUE(fs::is_directory(box.program_data() / "Vorn.net"));
}

TEST(LegacyDbPath, FolderBlockedByFile) {
  Sandbox box;
  // A plain file holds the folder's name, so creating the folder fails even for root.
  box.write("programdata/Vorn.net", "x");
  auto path = legacy_db_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("创建 Vorn.net 配置目录失败 " + (box.program_data() / "Vorn.net").string() +
                                       ": "))
      << path.error();
}

TEST(LegacyDb, InstallPathReadExactlyAndUnreadableFileReported) {
  Sandbox box;
  // A missing file is a success without a value, not an error.
  EXPECT_EQ(legacy_db_install_path().value(), std::nullopt);  // no file yet

  // A byte order mark, a lower-case key and CRLF line ends are all accepted. The value keeps its
  // quotes and loses the carriage return.
  box.write("programdata/Vorn.net/Vornnet.db", "\xEF\xBB\xBF[82]\r\ninstallpath=\"E:\\x\"\r\n");
  EXPECT_EQ(legacy_db_install_path().value(), std::optional<std::string>("\"E:\\x\""));

  // The InstallPath of another section is not used, and an empty value under [82] counts as none,
  // so neither "/a" nor "" comes back.
  box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\nInstallPath=/a\n[82]\nInstallPath=\n");
  EXPECT_EQ(legacy_db_install_path().value(), std::nullopt);

  // A folder in the file's place makes reading fail for root too, which a file mode would not.
  fs::path folder = box.root() / "dbfolder";
  fs::create_directories(folder);
  auto text = read_legacy_db(folder);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("读取 Vornnet.db 失败 " + folder.string() + ": ")) << text.error();
}

TEST(GameFolderNames, SeparatorsAndNames) {
  // Both kinds of separator go, however many there are: "D:\Games\/" loses two characters, and a
  // text made of separators becomes empty.
  EXPECT_EQ(strip_trailing_separators("D:\\Games\\/"), "D:\\Games");
  EXPECT_EQ(strip_trailing_separators("\\/\\"), "");
  // ArdentHero matches in other letter cases, while Ardent英雄 must match exactly. A longer name
  // such as ArdentHero2 is refused.
  EXPECT_TRUE(is_game_folder_name("D:\\Games\\Ardent英雄\\"));
  EXPECT_TRUE(is_game_folder_name("/g/ardenthero"));
  EXPECT_FALSE(is_game_folder_name("/g/ardent英雄"));
  EXPECT_FALSE(is_game_folder_name("/g/ArdentHero2"));
  // A parent folder gets ArdentHero appended; a path already ending in a game folder name just
  // loses its trailing separator.
  EXPECT_EQ(join_game_folder("/g/"), fs::path("/g/ArdentHero"));
  EXPECT_EQ(join_game_folder("D:\\Games\\Ardent英雄\\"), fs::path("D:\\Games\\Ardent英雄"));
}

TEST(IsLegacyInstallDir, NeedsAllFourPieces) {
  Sandbox box;
  fs::path dir = box.root() / "old";
  // Neither name is spelled as make_install's defaults, so this passes on a case-sensitive file
  // system only if the search ignores case.
  make_install(dir, "CONFIG", "ServerList.INI");
  EXPECT_TRUE(is_legacy_install_dir(dir));
  // The last argument picks the kind: true finds the folder, false rejects it. The path returned
  // has the spelling on disk, CONFIG, not the one asked for.
  EXPECT_EQ(find_child_ignore_case(dir, "config", true), dir / "CONFIG");
  EXPECT_EQ(find_child_ignore_case(dir, "config", false), std::nullopt);

  fs::remove(dir / "CONFIG" / "ServerList.INI");
  fs::create_directories(dir / "CONFIG" / "serverlist.ini");  // a folder of that name does not count
  EXPECT_FALSE(is_legacy_install_dir(dir));

  fs::path other = box.root() / "other";
  make_install(other);
  fs::remove(other / "launcher.exe");
  EXPECT_FALSE(is_legacy_install_dir(other));
  EXPECT_FALSE(is_legacy_install_dir(box.root() / "missing"));
}

TEST(DeliveryInstallDir, SourcesInOrder) {
  Sandbox box;
  // Just the default folder is set, the weakest source. The steps below add stronger ones in turn:
  // settings.cfg, Vornnet.db, the variable, then the requested folder.
  const LegacyPathSettings settings{box.root() / "default" / "ArdentHero"};
  fs::path install = box.root() / "old";
  make_install(install);

  EXPECT_EQ(delivery_install_dir(settings, std::nullopt), box.root() / "default" / "ArdentHero");
  box.write("program/settings.cfg", "[GameSetting]\nInstallPath=/s/games\\\nSavePath=/s/dl/\n");
  // The value "/s/games\" loses its trailing backslash before ArdentHero is appended.
  EXPECT_EQ(delivery_install_dir(settings, std::nullopt), fs::path("/s/games/ArdentHero"));
  box.write("programdata/Vorn.net/Vornnet.db", "[82]\nInstallPath=E:\\x\n");
  EXPECT_EQ(delivery_install_dir(settings, std::nullopt), fs::path("E:\\x/ArdentHero"));
  // The variable, as the settings read it from the environment.
  const auto reading = [&] {
    // Each call reads the environment anew, and the same default is put back so that the variable
    // is the one difference from `settings`.
    LegacyPathSettings read = LegacyPathSettings::from_environment();
    read.default_install_dir = settings.default_install_dir;
    return read;
  };
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", " \t ", 1);  // blank counts as not set
  EXPECT_EQ(delivery_install_dir(reading(), std::nullopt), fs::path("E:\\x/ArdentHero"));
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", (install.string() + "/").c_str(), 1);
  // The name `old` is no game folder name, yet nothing is appended, because make_install has put a
  // whole install there.
  EXPECT_EQ(delivery_install_dir(reading(), std::nullopt), install);
  // A blank request counts as no request and falls through to the variable.
  EXPECT_EQ(delivery_install_dir(reading(), std::string_view("  ")), install);
  // Read once: settings made before the variable was set do not see it.
  EXPECT_EQ(delivery_install_dir(settings, std::nullopt), fs::path("E:\\x/ArdentHero"));

  struct Case {
    const char* requested;
    fs::path expected;
  };
  // The variable is still set here, so each row also shows that a request beats it. Backslashes
  // inside a path stay, the appended name follows a slash, and blanks around the request are
  // trimmed.
  const Case cases[] = {
      {"D:\\Games\\", "D:\\Games/ArdentHero"},
      {"D:\\Games\\Ardent英雄\\", "D:\\Games\\Ardent英雄"},
      {"D:\\Games\\ardenthero", "D:\\Games\\ardenthero"},
      {" /g/ ", "/g/ArdentHero"},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery_install_dir(reading(), std::string_view(c.requested)), c.expected) << c.requested;
  EXPECT_EQ(delivery_install_dir(reading(), install.string()), install);
}

TEST(DeliveryDownloadDir, SourcesInOrder) {
  Sandbox box;
  // Holds no values from the environment, so its answers come from settings.cfg or the program
  // folder.
  const LegacyPathSettings none;
  EXPECT_EQ(delivery_download_dir(none, std::nullopt), box.program() / "Download" / "82");
  box.write("program/settings.cfg", "[GameSetting]\nSavePath=/s/dl/\n");
  EXPECT_EQ(delivery_download_dir(none, std::nullopt), fs::path("/s/dl/82"));
  ::setenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", "F:\\dl\\\\", 1);
  const LegacyPathSettings read = LegacyPathSettings::from_environment();
  // Both trailing backslashes go before 82 is appended.
  EXPECT_EQ(delivery_download_dir(read, std::nullopt), fs::path("F:\\dl/82"));
  EXPECT_EQ(delivery_download_dir(read, std::string_view(" /r/ ")), fs::path("/r/82"));
  EXPECT_EQ(delivery_download_dir(none, std::nullopt), fs::path("/s/dl/82"));  // read once
}

TEST(LauncherSettingsDirs, UnusableFilesGiveDefaults) {
  Sandbox box;
  const LegacyPathSettings settings{"/d/ArdentHero"};
  struct Case {
    const char* name;
    std::string text;
  };
  // Each file has one flaw, and both folders fall back together. In the second, the bytes that are
  // not valid UTF-8 stand in InstallPath, yet the plain SavePath is dropped too. Unlike in
  // Vornnet.db, a byte order mark hides the section here.
  const Case cases[] = {
      {"bom before header", "\xEF\xBB\xBF[GameSetting]\nInstallPath=/s\nSavePath=/t\n"},
      {"ansi code page", "[GameSetting]\nInstallPath=/\xD3\xCE\xCF\xB7\nSavePath=/t\n"},
      {"section case", "[gamesetting]\nInstallPath=/s\nSavePath=/t\n"},
      {"empty values", "[GameSetting]\nInstallPath=\nSavePath=\n"},
  };
  for (const auto& c : cases) {
    box.write("program/settings.cfg", c.text);
    LauncherSettingsDirs dirs = launcher_settings_dirs(settings);
    EXPECT_EQ(dirs.install_dir, fs::path("/d/ArdentHero")) << c.name;
    // No 82 is appended at this level, unlike in delivery_download_dir.
    EXPECT_EQ(dirs.download_dir, box.program() / "Download") << c.name;
  }
}

TEST(InstallDirCache, ThirtySecondsThenStaleAndInvalidated) {
  MonotonicTime base = std::chrono::steady_clock::now();
  MonotonicTime clock = base;
  // The lambda refers to the local `clock`, so assigning to it moves the cache's time without
  // sleeping. The override must be gone before that variable is.
  set_monotonic_clock_for_testing([&] { return clock; });
  store_install_dir_cache("/games/ArdentHero");
  // An entry lives for less than thirty seconds: 29,999 ms still answers, exactly 30 s does not.
  clock = base + std::chrono::milliseconds(29'999);
  EXPECT_EQ(cached_install_dir(), fs::path("/games/ArdentHero"));
  clock = base + std::chrono::seconds(30);
  EXPECT_EQ(cached_install_dir(), std::nullopt);
  clock = base - std::chrono::seconds(1);  // a clock set back is not trusted
  EXPECT_EQ(cached_install_dir(), std::nullopt);

  clock = base;
  store_install_dir_cache("/games/ArdentHero");
  invalidate_install_dir_cache();
  EXPECT_EQ(cached_install_dir(), std::nullopt);

  // A broken lock makes the emptying do nothing: the slot is untouched.
  store_install_dir_cache("/games/kept");
  set_install_dir_cache_broken_for_testing(true);
  invalidate_install_dir_cache();
  // Reads find nothing while the lock is broken, so this alone does not show whether the slot was
  // emptied; the read after the repair does.
  EXPECT_EQ(cached_install_dir(), std::nullopt);
  set_install_dir_cache_broken_for_testing(false);
  EXPECT_EQ(cached_install_dir(), fs::path("/games/kept"));
  // The cache outlives the test, and the next one expects to start with an empty slot.
  invalidate_install_dir_cache();
  set_monotonic_clock_for_testing(nullptr);
}

TEST(InstallDirCache, NoFolderIsAnAnswerToo) {
  MonotonicTime base = std::chrono::steady_clock::now();
  MonotonicTime clock = base;
  set_monotonic_clock_for_testing([&] { return clock; });
  EXPECT_EQ(cached_install_dir_answer(), std::nullopt);  // nothing cached yet
  // The outer optional tells whether a fresh answer exists, the inner one whether that answer
  // names a folder. "No folder" can thus be cached without looking like an empty cache.
  store_install_dir_answer(std::nullopt);
  clock = base + std::chrono::seconds(29);
  auto answer = cached_install_dir_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  clock = base + std::chrono::seconds(30);
  EXPECT_EQ(cached_install_dir_answer(), std::nullopt);
  invalidate_install_dir_cache();
  set_monotonic_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace vornw::shell
