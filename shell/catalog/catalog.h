#pragma once
// The one-game catalog of the local legacy client and the stored server choice
// (`LastLogin`, `Index` in section [82] of Vornnet.db).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/catalog/server_list.h"
#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// The stored choice; none when Vornnet.db or `LastLogin` is missing or unreadable.
std::optional<StoredServerChoice> load_server_choice();

// Stores `LastLogin` and `Index` ("-1" without an index) in one locked update.
// Errors: those of legacy_db_path, "创建 Vorn.net 配置目录失败 {}: {}", the
// lock's and the read text (an unreadable file is kept),
// "Vornnet.db 的值不能包含换行或空字符：{}", "写入大区选择失败 {}: {}".
Status save_server_choice(std::string_view server_name, std::optional<std::uint32_t> server_index);

// The legacy game's catalog entry: installed when the install folder resolves
// (through its short-lived cache), with `probe` checking the client. Never fails.
CatalogGameSummary legacy_catalog_game_entry(const SignatureProbeSettings& probe);

// The bodies of catalog_games_list, catalog_games_detail, catalog_servers_list
// and catalog_servers_select: `settings` for the server list file, `probe`
// for the install folder's client. Errors as listed in each.
CatalogPage catalog_games_list(const SignatureProbeSettings& probe, const ListGamesRequest& request);
// Error: "暂不支持读取游戏 {} 的本地详情".
Result<CatalogGameDetail> catalog_games_detail(const CatalogSettings& settings, const SignatureProbeSettings& probe,
                                               const GetGameDetailRequest& request);
// Errors: "暂不支持读取游戏 {} 的旧版区服列表", client_not_found_error with
// "无法读取本地区服列表", "未找到区服列表文件 Config/serverlist.ini（{}）",
// "读取区服列表失败 {}: {}".
Result<std::vector<CatalogServer>> catalog_servers_list(const CatalogSettings& settings,
                                                        const SignatureProbeSettings& probe,
                                                        const ListServersRequest& request);
// Errors: "暂不支持选择游戏 {} 的旧版区服", those of catalog_servers_list,
// "未找到区服 {}。", those of save_server_choice.
Result<CatalogServerSelection> catalog_servers_select(const CatalogSettings& settings,
                                                      const SignatureProbeSettings& probe,
                                                      const SelectServerRequest& request);

}  // namespace vornw::shell
