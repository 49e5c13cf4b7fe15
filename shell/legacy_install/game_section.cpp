/*
 * Reads and edits one section of an ini-like text and stores the changes in the database file. The
 * getter and the setter classify lines through the same helpers, so a header or key that one
 * recognises is recognised by the other. An update checks the values, makes the folder, takes the
 * lock, reads, edits the text in memory and replaces the file; a failure before the replacement
 * leaves the old content in place.
 */
#include "shell/legacy_install/game_section.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/utf.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/legacy_db_lock.h"
#include "base/text_lines.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {


// The line as headers and keys are recognised: trimmed, and for the first line
// without a byte-order mark.
std::string_view recognised(std::string_view line, bool first) {
  if (first) line = without_utf8_bom(line);
  return trim_unicode(line);
}

bool is_header(std::string_view trimmed) { return trimmed.starts_with('[') && trimmed.ends_with(']'); }

// The key of a key line, or none for a line without "=".
std::optional<std::string_view> line_key(std::string_view trimmed) {
  // Only the first "=" splits, so a value may contain further ones.
  std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim_unicode(trimmed.substr(0, eq));
}

}  // namespace

std::optional<std::string> ini_game_section_get(std::string_view text, std::string_view key) {
  const std::string header = served_game_section_header();
  bool inside = false;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = recognised(line, std::exchange(first, false));
    if (is_header(trimmed)) {
      inside = trimmed == header;
      continue;
    }
    if (!inside) continue;
    auto name = line_key(trimmed);
    if (name && ascii_iequals(*name, key)) {
      // line_key has already found an "=", so this find cannot fail.
      return std::string(trim_unicode(trimmed.substr(trimmed.find('=') + 1)));
    }
  }
  return std::nullopt;
}

// Collects views into the text and the local strings, and joins them before those go out of scope.
// The flag written spans all occurrences of the section: setting Index=6 in "[82] A=1 [x] [82]
// Index=5", one item per line, adds the line before [x] and then replaces the later Index line as
// well.
std::string ini_game_section_set(std::string_view text, std::string_view key, std::string_view value) {
  const std::string header = served_game_section_header();
  const std::string key_line = fmt::format("{}={}", key, value);
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> out;
  out.reserve(lines.size() + 3);
  bool inside = false;
  bool seen = false;
  bool written = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = recognised(lines[i], i == 0);
    if (is_header(trimmed)) {
      if (inside && !written) {
        out.push_back(key_line);
        written = true;
      }
      out.push_back(lines[i]);
      inside = trimmed == header;
      seen = seen || inside;
      continue;
    }
    auto name = inside ? line_key(trimmed) : std::nullopt;
    if (name && ascii_iequals(*name, key)) {
      out.push_back(key_line);
      written = true;
      continue;
    }
    out.push_back(lines[i]);
  }
  if (inside && !written) out.push_back(key_line);
  if (!seen) {
    if (!lines.empty()) out.push_back("");
    out.push_back(header);
    out.push_back(key_line);
  }
  std::string result;
  for (std::string_view line : out) {
    result.append(line);
    result.push_back('\n');
  }
  return result;
}

std::optional<std::string> read_legacy_db_text() {
  auto db = legacy_db_path();
  if (!db) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*db, ec)) return std::nullopt;
  auto text = read_legacy_db(*db);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_single_line_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status update_game_section(const fs::path& db_path, const std::vector<std::pair<std::string, std::string>>& keys,
                           std::string_view write_error) {
  // Checked before anything is created or locked, so one bad value refuses all the keys and
  // changes nothing on disk.
  for (const auto& [key, value] : keys) {
    if (!is_single_line_value(value)) return fail(fmt::format("Vornnet.db 的值不能包含换行或空字符：{}", key));
  }
  fs::path folder = db_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      return fail(fmt::format("创建 Vorn.net 配置目录失败 {}: {}", folder.string(), sys_error_text(ec.value())));
    }
  }
  // Stays in scope until return, so that the read and the replacement happen under the same lock.
  auto lock = lock_legacy_db(db_path);
  if (!lock) return fail(lock.error());
  std::string text;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and goes through
  // the read instead of being taken for an empty database.
  if (fs::exists(fs::symlink_status(db_path, ec))) {
    auto read = read_legacy_db(db_path);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  for (const auto& [key, value] : keys) text = ini_game_section_set(text, key, value);
  auto written = platform::write_file_atomic(db_path, text);
  if (!written) return fail(fmt::format(fmt::runtime(write_error), db_path.string(), written.error()));
  return {};
}

}  // namespace vornw::shell
