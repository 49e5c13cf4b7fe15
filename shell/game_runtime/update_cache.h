#pragma once
// The update success cache: per game, the last successful version check or
// update, with the install folder it was for. Kept in memory only; an entry
// counts for an hour (a setting) and for the same folder only.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// The folder's comparison key: "/" → "\", trailing "\" removed, lower case
// (full Unicode lower-casing); bytes that are not UTF-8 become U+FFFD.
std::string normalize_path_key(std::string_view path);

// Whether a success for this game and folder younger than `freshness` is
// there. A hit logs "最近一小时已有成功更新结果，跳过本次版本检查。"; a miss logs
// nothing; a broken lock logs a warning and answers false.
bool recent_update_success(std::string_view game_id, const std::filesystem::path& install_dir,
                           std::chrono::milliseconds freshness);

// Records a success now ("up_to_date" or "updated"), replacing the game's
// entry; a broken lock logs a warning and drops it.
void save_update_success(std::string_view game_id, const std::filesystem::path& install_dir,
                         std::string_view result);

// Removes the game's entry. Error "更新缓存锁异常" when the lock is broken.
Status forget_update_success(std::string_view game_id);

#ifdef VORNW_TESTING
// Marks the cache's lock broken (true) or gives an empty sound cache (false).
void set_update_cache_broken_for_testing(bool broken);
#endif

}  // namespace vornw::shell
