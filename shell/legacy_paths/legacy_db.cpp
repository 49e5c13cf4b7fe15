/*
 * Works out the folder the game is installed into and the folder its packages are downloaded to.
 * Both choices walk their sources in order (a request, an environment setting, the shared database
 * for the install folder, settings.cfg, a default) and stop at the first that yields text. A
 * source that cannot be read counts as silent, so the walk ends in a folder rather than an error.
 * The install-folder cache at the end is separate: the walk neither reads nor fills it, so callers
 * must store answers and empty the slot themselves.
 */
#include "shell/legacy_paths/legacy_db.h"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/breakable_lock.h"
#include "base/clock.h"
#include "base/env_settings.h"
#include "base/monotonic_clock.h"
#include "base/utf.h"
#include "platform/known_folders.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameFolderName = "Ardent英雄";
constexpr std::string_view kGameFolderNameAscii = "ArdentHero";
constexpr std::chrono::seconds kInstallDirCacheAge{30};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a folder text, "\" and "/" both separating.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // "/a/b/" is "/a/b" by now, so the cut at index 2 leaves "b"; a text of separators alone is
  // empty and stays so.
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The variable without surrounding white space; none when unset or blank.
std::optional<std::string> trimmed_env_text(const char* name) {
  const auto value = env_value(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> trimmed_request(std::optional<std::string_view> requested) {
  if (!requested) return std::nullopt;
  std::string_view trimmed = trim_unicode(*requested);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct InstallDirCache {
  std::unique_ptr<BreakableLock> lock = std::make_unique<BreakableLock>("安装目录缓存锁已损坏。");
  // Two levels: an empty outer value means nothing is cached, an empty inner one means that a
  // search which found no folder is cached.
  std::optional<std::optional<fs::path>> answer;
  MonotonicTime resolved_at{};
};

InstallDirCache& install_dir_cache() {
  static InstallDirCache cache;
  return cache;
}

}  // namespace

Result<fs::path> legacy_db_path() {
  std::vector<fs::path> candidates;
  if (auto data = platform::program_data_dir()) candidates.push_back(*data / "Vorn.net" / "Vornnet.db");
  if (auto roaming = platform::roaming_app_data_dir()) {
    candidates.push_back(*roaming / "com.vornw.ardentrally" / "Vorn.net" / "Vornnet.db");
  }
  if (candidates.empty()) return fail("无法解析 Vornnet.db 路径。");
  // An existing file beats the order: if only the roaming one exists, it is returned and no folder
  // is created.
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  const fs::path& first = candidates.front();
  fs::path folder = first.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return fail(fmt::format("创建 Vorn.net 配置目录失败 {}: {}", folder.string(), sys_error_text(ec.value())));
  }
  return first;
}

Result<std::string> read_legacy_db(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("读取 Vornnet.db 失败 {}: {}", path.string(), bytes.error()));
  return decode_config_text(*bytes);
}

Result<std::optional<std::string>> legacy_db_install_path() {
  auto path = legacy_db_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // legacy_db_path also returns a path whose file does not exist yet, which is no answer rather
  // than an error.
  if (!fs::is_regular_file(*path, ec)) return std::optional<std::string>{};
  auto text = read_legacy_db(*path);
  if (!text) return fail(text.error());
  const std::string_view body = without_utf8_bom(*text);
  auto value = ini_lookup_exact(body, kServedGameId, "InstallPath");
  if (!value || value->empty()) return std::optional<std::string>{};
  return value;
}

LauncherSettingsDirs launcher_settings_dirs(const LegacyPathSettings& settings) {
  LauncherSettingsDirs dirs{settings.default_install_dir, fs::path("Download")};
  auto base = program_dir();
  if (!base) return dirs;
  dirs.download_dir = *base / "Download";
  auto bytes = platform::read_file(*base / "settings.cfg");
  // All or nothing: an unreadable file or a single invalid byte leaves an empty text, so both
  // defaults stay.
  std::string text = bytes && is_valid_utf8(*bytes) ? std::move(*bytes) : std::string();
  if (auto install = ini_lookup_exact(text, "GameSetting", "InstallPath"); install && !install->empty()) {
    dirs.install_dir = strip_trailing_separators(*install);
  }
  if (auto save = ini_lookup_exact(text, "GameSetting", "SavePath"); save && !save->empty()) {
    dirs.download_dir = strip_trailing_separators(*save);
  }
  return dirs;
}

LegacyPathSettings LegacyPathSettings::from_environment() {
  LegacyPathSettings s;
  s.install_dir_variable = trimmed_env_text("VORNW_LEGACY_ARDENT_INSTALL_DIR");
  s.download_dir_variable = trimmed_env_text("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR");
  return s;
}

fs::path delivery_install_dir(const LegacyPathSettings& settings, std::optional<std::string_view> requested) {
  std::optional<std::string> chosen = trimmed_request(requested);
  if (!chosen) chosen = settings.install_dir_variable;
  if (!chosen) {
    // The first test drops a database error, the second a missing value; either way settings.cfg
    // is asked next.
    if (auto recorded = legacy_db_install_path(); recorded && *recorded) chosen = **recorded;
  }
  if (!chosen) return join_game_folder(launcher_settings_dirs(settings).install_dir);
  fs::path dir = strip_trailing_separators(*chosen);
  // An installation keeps its folder whatever that is called, since appending a name would point
  // away from its files. Otherwise "/games/" ends as "/games/ArdentHero".
  if (is_legacy_install_dir(dir) || is_game_folder_name(dir)) return dir;
  return join_game_folder(dir);
}

fs::path delivery_download_dir(const LegacyPathSettings& settings, std::optional<std::string_view> requested) {
  std::optional<std::string> chosen = trimmed_request(requested);
  if (!chosen) chosen = settings.download_dir_variable;
  // The download folder does not depend on the default install folder.
  fs::path dir = chosen ? fs::path(*chosen) : launcher_settings_dirs(LegacyPathSettings{}).download_dir;
  // Unlike the game folder's name, the id is appended without looking at the last component:
  // "/pkg/" gives "/pkg/82", and "/pkg/82" gives "/pkg/82/82".
  return fs::path(strip_trailing_separators(dir.string())) / kServedGameId;
}

fs::path join_game_folder(const fs::path& dir) {
  fs::path stripped = strip_trailing_separators(dir.string());
  // Makes joining twice harmless: "/games" gives "/games/ArdentHero", which a second call returns
  // as it is.
  if (is_game_folder_name(stripped)) return stripped;
  return stripped / kGameFolderNameAscii;
}

bool is_game_folder_name(const fs::path& path) {
  std::string text = path.string();
  std::string_view name = last_component(text);
  // Because last_component also cuts at "\", "D:\Games\ardenthero" matches here, where
  // path::filename would give the whole text on a POSIX system.
  return name == kGameFolderName || ascii_iequals(name, kGameFolderNameAscii);
}

std::string strip_trailing_separators(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  return std::string(path);
}

bool is_legacy_install_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "Ardent.exe", ec)) return false;
  if (!fs::is_regular_file(dir / "launcher.exe", ec)) return false;
  // Listing directories comes last, so a folder without the two programs is turned down by plain
  // file checks.
  auto config = find_child_ignore_case(dir, "Config", true);
  if (!config) return false;
  return find_child_ignore_case(*config, "serverlist.ini", false).has_value();
}

std::optional<fs::path> find_child_ignore_case(const fs::path& dir, std::string_view name, bool want_dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& entry = it->path();
    if (!ascii_iequals(entry.filename().string(), name)) continue;
    std::error_code kind_ec;
    bool matches = want_dir ? fs::is_directory(entry, kind_ec) : fs::is_regular_file(entry, kind_ec);
    // A right name of the wrong kind does not end the search, since a later entry differing only
    // in case may still fit.
    if (matches) return entry;
  }
  return std::nullopt;
}

std::optional<std::optional<fs::path>> cached_install_dir_answer() {
  auto& cache = install_dir_cache();
  auto guard = cache.lock->lock();
  if (!guard || !cache.answer) return std::nullopt;
  auto age = monotonic_now() - cache.resolved_at;
  // An age of exactly 30 seconds is already stale; a negative age is refused as well.
  if (age < std::chrono::seconds(0) || age >= kInstallDirCacheAge) return std::nullopt;
  return cache.answer;
}

void store_install_dir_answer(std::optional<fs::path> dir) {
  auto& cache = install_dir_cache();
  auto guard = cache.lock->lock();
  if (!guard) return;
  // This sets the outer optional even when `dir` is empty, so a search that found nothing is
  // remembered for 30 seconds too.
  cache.answer = std::move(dir);
  cache.resolved_at = monotonic_now();
}

std::optional<fs::path> cached_install_dir() {
  auto answer = cached_install_dir_answer();
  // "Not cached" and "cached as no folder" become the same here; a caller that must tell them
  // apart needs cached_install_dir_answer.
  if (!answer) return std::nullopt;
  return *answer;
}

void store_install_dir_cache(fs::path dir) { store_install_dir_answer(std::move(dir)); }

void invalidate_install_dir_cache() {
  auto& cache = install_dir_cache();
  auto guard = cache.lock->lock();
  if (!guard) return;
  cache.answer.reset();
  cache.resolved_at = {};
}

#ifdef VORNW_TESTING
void set_install_dir_cache_broken_for_testing(bool broken) {
  auto& cache = install_dir_cache();
  if (broken) {
    cache.lock->break_for_testing();
    return;
  }
  // A whole new lock with the old one's text takes its place. The old one is destroyed, so no
  // thread may be holding it.
  cache.lock = std::make_unique<BreakableLock>(cache.lock->broken_text());
}
#endif

}  // namespace vornw::shell
