/*
 * Answers catalog requests for the one served game from what is installed locally: its list entry,
 * its detail, its servers and the choice of a server. Detail, server list and selection refuse
 * another game id with an error, while the game list starts from the served game and filters it.
 * The server list is read from a file in the install folder, which is looked up again on each
 * request. The chosen server is kept in the legacy database file: catalog_servers_select writes
 * it, and load_server_choice reads it back for later listings.
 */
#include "shell/catalog/catalog.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_install/game_section.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/served_game.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

// Used as installed, manifest and latest version alike, so an installed game is reported as up to
// date.
constexpr std::string_view kLegacyVersion = "legacy-local";

std::string epoch_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  // A clock set before 1970 gives "0" instead of a negative number.
  return std::to_string(ms < 0 ? 0 : ms);
}

// Reads decimal digits after at most one plus sign, and the whole text must be used up: "+7" gives
// 7, while "", "++7", "7 " and 4294967296, one above the largest value, give none. "-1", which
// save_server_choice writes for a missing index, also gives none.
std::optional<std::uint32_t> read_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The legacy game's entry for the install folder found (none: not installed).
CatalogGameSummary game_entry(const std::optional<fs::path>& install_dir) {
  CatalogGameSummary entry;
  entry.game_id = std::string(kServedGameId);
  entry.name = "Ardent 英雄";
  entry.subtitle = "本地旧版客户端";
  entry.install_state = install_dir ? "installed" : "not_installed";
  if (install_dir) entry.installed_version = std::string(kLegacyVersion);
  entry.manifest_version = std::string(kLegacyVersion);
  entry.latest_version = std::string(kLegacyVersion);
  entry.recommended = true;
  return entry;
}

// Both names are matched without regard to case. None if either the folder or the file is not
// found.
std::optional<fs::path> server_list_file(const fs::path& install_dir) {
  auto config = find_child_ignore_case(install_dir, "Config", true);
  if (!config) return std::nullopt;
  return find_child_ignore_case(*config, "serverlist.ini", false);
}

}  // namespace

// Without a LastLogin value there is no choice at all. A missing or unreadable Index costs only
// the index, and the server name still counts.
std::optional<StoredServerChoice> load_server_choice() {
  auto text = read_legacy_db_text();
  if (!text) return std::nullopt;
  auto last_login = ini_game_section_get(*text, "LastLogin");
  if (!last_login) return std::nullopt;
  StoredServerChoice choice{*last_login, std::nullopt};
  if (auto index = ini_game_section_get(*text, "Index")) choice.index = read_index(*index);
  return choice;
}

Status save_server_choice(std::string_view server_name, std::optional<std::uint32_t> server_index) {
  auto db = legacy_db_path();
  if (!db) return fail(db.error());
  // Name and index are written together. "-1" takes the place of a missing index, so that the
  // index of an earlier choice does not stay behind next to the new name.
  return update_game_section(
      *db, {{"LastLogin", std::string(server_name)}, {"Index", server_index ? std::to_string(*server_index) : "-1"}},
      "写入大区选择失败 {}: {}");
}

CatalogGameSummary legacy_catalog_game_entry(const SignatureProbeSettings& probe) {
  return game_entry(resolve_legacy_install_dir(probe));
}

CatalogPage catalog_games_list(const SignatureProbeSettings& probe, const ListGamesRequest& request) {
  CatalogGameSummary entry = legacy_catalog_game_entry(probe);
  // A keyword of blanks only is empty after trimming and filters nothing. Otherwise it has to
  // occur in the id, the name or the subtitle exactly as written, upper and lower case included.
  std::string_view keyword = request.keyword ? trim_unicode(*request.keyword) : std::string_view();
  auto holds = [&](std::string_view text) { return text.find(keyword) != std::string_view::npos; };
  bool matches = keyword.empty() || holds(entry.game_id) || holds(entry.name) || (entry.subtitle && holds(*entry.subtitle));
  if (request.recommended_only.value_or(false) && !entry.recommended) matches = false;
  CatalogPage page;
  if (matches) page.items.push_back(std::move(entry));
  page.total = static_cast<std::uint32_t>(page.items.size());
  // Page and page size are handed back as they came and select nothing: there is at most one
  // entry, so total is 0 or 1 whatever page is asked for.
  page.page = request.page;
  page.page_size = request.page_size;
  return page;
}

Result<CatalogGameDetail> catalog_games_detail(const CatalogSettings& settings, const SignatureProbeSettings& probe,
                                               const GetGameDetailRequest& request) {
  if (request.game_id != kServedGameId) return fail(fmt::format("暂不支持读取游戏 {} 的本地详情", request.game_id));
  auto install_dir = resolve_legacy_install_dir(probe);
  const bool installed = install_dir.has_value();
  // Path and installed version are logged as JSON null when the game is not installed, so the keys
  // are present in both cases.
  write_log(DiagnosticLogLevel::Info, "catalog.game.version_check", "读取游戏详情并完成本地版本检查。",
            nlohmann::json{{"game_id", request.game_id},
                           {"installed", installed},
                           {"install_path", installed ? nlohmann::json(install_dir->string()) : nlohmann::json()},
                           {"installed_version", installed ? nlohmann::json(kLegacyVersion) : nlohmann::json()},
                           {"manifest_version", kLegacyVersion},
                           {"needs_update", false},
                           {"version_signal", nullptr}});

  std::optional<std::string> default_server;
  // The default server is optional here. A missing or unreadable server list leaves it empty and
  // the detail still succeeds, whereas catalog_servers_list reports the same conditions as errors.
  // The first recommended server wins.
  if (install_dir) {
    if (auto file = server_list_file(*install_dir)) {
      if (auto servers = parse_server_list(*file, load_server_choice(), settings.server_list_scramble_byte)) {
        for (const auto& server : *servers) {
          if (server.recommended) {
            default_server = server.server_id;
            break;
          }
        }
      }
    }
  }

  CatalogGameDetail detail;
  // Built from the folder already found rather than through legacy_catalog_game_entry, which would
  // probe again and might disagree with the values above.
  detail.game = game_entry(install_dir);
  detail.description = "Ardent 英雄本地客户端真实启动链路（启动前先做版本检查，按需热更）。";
  // The last value is the time of this call, so it differs from one request to the next.
  detail.manifest = CatalogManifest{"legacy-Ardent-hero-local", std::string(kServedGameId), "stable",
                                    std::string(kLegacyVersion), DeliveryPackageKind::Full, 0, epoch_millis_now()};
  detail.version_state = CatalogVersionState{installed ? std::optional<std::string>(kLegacyVersion) : std::nullopt,
                                             std::string(kLegacyVersion), installed ? "up_to_date" : "not_installed",
                                             false};
  detail.update_strategy = CatalogUpdateStrategy{"stable", false, false, true, true};
  detail.server_policy = CatalogServerPolicy{true, true, default_server};
  detail.launch_policy = CatalogLaunchPolicy{"legacy-client", "legacy-shell"};
  return detail;
}

// The checks run from the outside in, game id, install folder, list file, content, and the first
// one to fail decides the error. Having no stored choice is not an error: the parser is then given
// none.
Result<std::vector<CatalogServer>> catalog_servers_list(const CatalogSettings& settings, const SignatureProbeSettings& probe,
                                                        const ListServersRequest& request) {
  if (request.game_id != kServedGameId) {
    return fail(fmt::format("暂不支持读取游戏 {} 的旧版区服列表", request.game_id));
  }
  auto install_dir = resolve_legacy_install_dir(probe);
  if (!install_dir) return fail(client_not_found_error("无法读取本地区服列表"));
  auto file = server_list_file(*install_dir);
  if (!file) return fail(fmt::format("未找到区服列表文件 Config/serverlist.ini（{}）", install_dir->string()));
  return parse_server_list(*file, load_server_choice(), settings.server_list_scramble_byte);
}

Result<CatalogServerSelection> catalog_servers_select(const CatalogSettings& settings, const SignatureProbeSettings& probe,
                                                      const SelectServerRequest& request) {
  if (request.game_id != kServedGameId) return fail(fmt::format("暂不支持选择游戏 {} 的旧版区服", request.game_id));
  // Goes through the listing, so only a server the list contains can be chosen, and the listing's
  // errors are passed on unchanged.
  auto servers = catalog_servers_list(settings, probe, ListServersRequest{request.game_id});
  if (!servers) return fail(servers.error());
  // Points into the servers vector, which must therefore stay alive and unchanged until the reply
  // has been built.
  const CatalogServer* chosen = nullptr;
  for (const auto& server : *servers) {
    // The requested id may be either a server_id or a server_guid; the first server matching one
    // of them is taken.
    if (server.server_id == request.server_id || server.server_guid == request.server_id) {
      chosen = &server;
      break;
    }
  }
  if (!chosen) return fail(fmt::format("未找到区服 {}。", request.server_id));
  // Saving comes first: if it fails, the error is returned and no selection is logged or
  // confirmed.
  if (auto saved = save_server_choice(chosen->server_name, chosen->server_index); !saved) return fail(saved.error());
  write_log(DiagnosticLogLevel::Info, "catalog.server.select", "用户选择游戏大区。",
            nlohmann::json{{"game_id", request.game_id},
                           {"server_id", request.server_id},
                           {"selected_server", to_json_value(*chosen)}});
  return CatalogServerSelection{request.game_id, *chosen, epoch_millis_now()};
}

}  // namespace vornw::shell
