#pragma once
// Section [82] of Vornnet.db: the legacy game's install folder (`InstallPath`)
// and its stored server choice (`LastLogin`, `Index`).
//
// The two text operations work on the database's text only. update_game_section
// is the one read-modify-write of the file: it takes the database's sidecar
// lock, reads the whole text, sets keys and replaces the file atomically.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vornw::shell {

// The value of `key` in section [82] (key compared ignoring ASCII case, value
// trimmed; every occurrence of the section searched in order, first match
// wins); none when absent. A UTF-8 byte-order mark before the first line does
// not hide a header. Never fails.
std::optional<std::string> ini_game_section_get(std::string_view text, std::string_view key);

// The text with every `key` line of section [82] replaced by "key=value", or
// the line added at the section's end, or the section appended after an empty
// line. Other lines are kept as they are (a leading byte-order mark included);
// lines are joined with LF and the text ends with LF. Never fails.
std::string ini_game_section_set(std::string_view text, std::string_view key, std::string_view value);

// The text of Vornnet.db at legacy_db_path; none when the path cannot be
// resolved or the file is missing or unreadable.
std::optional<std::string> read_legacy_db_text();

// Whether a value can stand on one line of the database: no CR, LF or NUL.
bool is_single_line_value(std::string_view value);

// Sets the keys in section [82] of the database at `db_path` under its sidecar
// lock: creates the folder, reads the file (a missing file is empty; a file
// that exists but cannot be read is never overwritten), sets each key in order
// and replaces the file atomically as UTF-8. `write_error` is the caller's
// wording for a failed write, with {} for the path and the system's text.
// Errors: "创建 Vorn.net 配置目录失败 {}: {}", the lock's text, the read text of
// read_legacy_db, "Vornnet.db 的值不能包含换行或空字符：{}" (the key), and
// `write_error`.
Status update_game_section(const std::filesystem::path& db_path,
                           const std::vector<std::pair<std::string, std::string>>& keys,
                           std::string_view write_error);

}  // namespace vornw::shell
