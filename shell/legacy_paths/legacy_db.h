#pragma once
// Vornnet.db (the INI database shared with the launcher, the telemetry library
// and the older client), the older launcher's settings.cfg, the game's install
// and download folders, and the process-wide install-folder cache.
//
// Folder texts may come from Windows-era files: "\" and "/" are both taken as
// separators when a folder text is inspected; folders are joined with "/".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// The path of Vornnet.db: `Vorn.net/Vornnet.db` under the program data folder,
// else under the roaming application data folder joined with
// `com.vornw.ardentrally`; the first existing file, else the first candidate,
// whose folder is then created. Errors: "无法解析 Vornnet.db 路径。",
// "创建 Vorn.net 配置目录失败 {}: {}".
Result<std::filesystem::path> legacy_db_path();

// The database's text (decoded like decode_config_text).
// Error: "读取 Vornnet.db 失败 {}: {}".
Result<std::string> read_legacy_db(const std::filesystem::path& path);

// Section `82`, key `InstallPath` of Vornnet.db; none when the file, key or
// value is missing. Errors: those of legacy_db_path and read_legacy_db.
Result<std::optional<std::string>> legacy_db_install_path();

struct LauncherSettingsDirs {
  std::filesystem::path install_dir;
  std::filesystem::path download_dir;
};

// The legacy folders' settings, registered with the application when the
// shell sets up and read through it.
struct LegacyPathSettings {
  // The default install folder.
  std::filesystem::path default_install_dir{"/opt/VornGame/ArdentHero"};
  // The install folder VORNW_LEGACY_ARDENT_INSTALL_DIR names, and the download
  // folder VORNW_LEGACY_ARDENT_DOWNLOAD_DIR names, without surrounding white
  // space; none when unset or blank.
  std::optional<std::string> install_dir_variable;
  std::optional<std::string> download_dir_variable;

  // The default folder and the two variables, read once.
  static LegacyPathSettings from_environment();
};

// `InstallPath` and `SavePath` of section `GameSetting` in the program folder's
// settings.cfg (UTF-8 only), else the settings' default install folder and
// `Download` in the program folder. Never fails.
LauncherSettingsDirs launcher_settings_dirs(const LegacyPathSettings& settings);

// The folder into which the game is installed: the requested folder, then
// the settings' install_dir_variable, then Vornnet.db, then settings.cfg or the
// settings' default; `ArdentHero` is appended unless the folder is a game
// installation or already named after the game. Never fails.
std::filesystem::path delivery_install_dir(const LegacyPathSettings& settings,
                                           std::optional<std::string_view> requested);

// The folder into which packages are downloaded: the requested folder, then
// the settings' download_dir_variable, then settings.cfg or `Download` in the
// program folder, with the game id folder `82` appended. Never fails.
std::filesystem::path delivery_download_dir(const LegacyPathSettings& settings,
                                            std::optional<std::string_view> requested);

// The folder when its last component is a game folder name, else the folder
// joined with `ArdentHero` (trailing separators removed first).
std::filesystem::path join_game_folder(const std::filesystem::path& dir);

// Whether the last component is "Ardent英雄" (exactly) or "ArdentHero" (ASCII case ignored).
bool is_game_folder_name(const std::filesystem::path& path);

// The text without its trailing "\" and "/" characters.
std::string strip_trailing_separators(std::string_view path);

// Whether the folder holds `Ardent.exe`, `launcher.exe` and `Config/serverlist.ini`
// (the last two names matched ignoring ASCII case).
bool is_legacy_install_dir(const std::filesystem::path& dir);

// The first entry of `dir` named `name` ignoring ASCII case that is a folder
// (`want_dir`) or a file; none when nothing matches or the folder cannot be listed.
std::optional<std::filesystem::path> find_child_ignore_case(const std::filesystem::path& dir,
                                                            std::string_view name, bool want_dir);

// The install-folder cache: one process-wide slot behind one lock holding the
// last resolution's answer (a folder, or none when no folder was found) and
// the time it was resolved on the monotonic clock.
//
// The cached answer while it is less than 30 seconds old; no value when the
// slot is empty, stale or its lock is broken.
std::optional<std::optional<std::filesystem::path>> cached_install_dir_answer();
// Stores a resolution's answer with the current time; nothing on a broken lock.
void store_install_dir_answer(std::optional<std::filesystem::path> dir);
// The cached folder (none also for a cached "no folder").
std::optional<std::filesystem::path> cached_install_dir();
// Stores a freshly resolved folder with the current time; nothing on a broken lock.
void store_install_dir_cache(std::filesystem::path dir);
// Empties the slot, so the next resolution runs afresh; nothing on a broken lock.
void invalidate_install_dir_cache();
#ifdef VORNW_TESTING
// Marks the cache lock broken, as a failed holder would; false restores it.
void set_install_dir_cache_broken_for_testing(bool broken);
#endif

}  // namespace vornw::shell
