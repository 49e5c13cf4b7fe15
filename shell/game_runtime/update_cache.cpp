/*
 * Remembers, per game id, when and for which folder an update last succeeded, in one process-wide
 * table behind a breakable lock. Saving and looking up both turn the folder into the same
 * normalized key, so spelling differences do not cause a miss. The lock is held only to copy, move
 * or erase an entry; keys are built and logs written outside it. A broken lock costs the caller no
 * more than another version check, except in forget_update_success, which reports it.
 */
#include "shell/game_runtime/update_cache.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/breakable_lock.h"
#include "base/monotonic_clock.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"

namespace vornw::shell {
namespace {

constexpr const char* kCacheCategory = "runtime.version_check";
constexpr const char* kBrokenText = "游戏更新缓存锁已损坏";

struct Entry {
  MonotonicTime saved_at;
  std::string install_key;
  std::string result;
};

using Table = std::unordered_map<std::string, Entry>;

// The slot is allocated once and never freed, so the table stays usable while other statics are
// being destroyed. Handing out the pointer itself lets the testing hook swap the whole table.
std::unique_ptr<Guarded<Table>>& table_slot() {
  static auto* slot = new std::unique_ptr<Guarded<Table>>(std::make_unique<Guarded<Table>>(kBrokenText));
  return *slot;
}
Guarded<Table>& table() { return *table_slot(); }

std::string lower_code_point(char32_t cp) {
  // Handled apart because the lower-case form is two code points, which towlower_l cannot return.
  if (cp == U'\u0130') return "i\xCC\x87";  // İ → i + combining dot above
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  char32_t lower = cp;
  // ASCII needs no locale. If newlocale failed, the other characters stay as they are, so paths
  // differing only in their case get different keys.
  if (cp < 0x80) {
    if (cp >= 'A' && cp <= 'Z') lower = cp + 32;
  } else if (utf8) {
    lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
  }
  std::u16string units;
  // Above U+FFFF the result needs a surrogate pair: U+10428 leaves 0x428, giving 0xD801 and
  // 0xDC28.
  if (lower >= 0x10000) {
    units.push_back(static_cast<char16_t>(0xD800 + ((lower - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((lower - 0x10000) & 0x3FF)));
  } else {
    units.push_back(static_cast<char16_t>(lower));
  }
  return utf16_to_utf8(units);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  const std::u16string units = utf8_to_utf16(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // Joins a surrogate pair before lower-casing, since neither half has a case of its own: 0xD801
    // 0xDC00 becomes U+10400. The extra step of i skips the second half.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out += lower_code_point(cp);
  }
  return out;
}

}  // namespace

// Slashes are turned before the trim, so trailing "/" goes too: "D:/Games/" becomes "d:\games". A
// path of separators alone gives an empty key.
std::string normalize_path_key(std::string_view path) {
  std::string text = sanitize_utf8(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return unicode_lower(text);
}

bool recent_update_success(std::string_view game_id, const std::filesystem::path& install_dir,
                           std::chrono::milliseconds freshness) {
  const std::string key = normalize_path_key(install_dir.string());
  // Two levels of result: the outer one fails when the lock is broken, the inner one is empty when
  // the game has no entry. The entry is copied out, so it stays valid after the lock is released.
  auto found = table().with_data([&](Table& map) -> std::optional<Entry> {
    auto it = map.find(std::string(game_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (!found) {
    write_log(DiagnosticLogLevel::Warning, kCacheCategory, "读取游戏更新缓存失败，本次继续检查更新。",
              nlohmann::json{{"game_id", game_id}, {"error", kBrokenText}});
    return false;
  }
  if (!*found) return false;
  const auto now = monotonic_now();
  const Entry& entry = **found;
  // An age equal to freshness is already a miss, and so is a clock reading before saved_at. A
  // stale entry is not erased here; the next save replaces it.
  if (entry.install_key != key || now < entry.saved_at || now - entry.saved_at >= freshness) return false;
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.saved_at).count();
  write_log(DiagnosticLogLevel::Info, kCacheCategory, "最近一小时已有成功更新结果，跳过本次版本检查。",
            nlohmann::json{{"game_id", game_id},
                           {"install_path", install_dir.string()},
                           {"cache_age_millis", age},
                           {"result", entry.result}});
  return true;
}

void save_update_success(std::string_view game_id, const std::filesystem::path& install_dir,
                         std::string_view result) {
  // Time and key are taken before the lock, which then covers only the move into the map.
  Entry entry{monotonic_now(), normalize_path_key(install_dir.string()), std::string(result)};
  auto saved = table().with_data([&](Table& map) { map[std::string(game_id)] = std::move(entry); });
  if (!saved)
    write_log(DiagnosticLogLevel::Warning, kCacheCategory, "保存游戏更新成功结果失败。",
              nlohmann::json{{"game_id", game_id}, {"result", result}, {"error", kBrokenText}});
}

Status forget_update_success(std::string_view game_id) {
  // Erasing an id that has no entry succeeds as well; the only error is a broken lock.
  auto removed = table().with_data([&](Table& map) { map.erase(std::string(game_id)); });
  if (!removed) return fail("更新缓存锁异常");
  return {};
}

#ifdef VORNW_TESTING
// Replaces the guard together with its entries, so no other thread may be using the cache during
// the call.
void set_update_cache_broken_for_testing(bool broken) {
  table_slot() = std::make_unique<Guarded<Table>>(kBrokenText);
  if (broken) table().break_lock_for_testing();
}
#endif

}  // namespace vornw::shell
