/*
 * Records the game's install folder in an INI text, together with a mark that says an update is
 * still owed, and reads both back. Two pure functions edit the text line by line; a shared helper
 * wraps such an edit in locking, reading and an atomic write. Writing the path sets or removes the
 * mark in the same step, clearing removes the mark alone, and the reader gives the folder only
 * while the mark stands.
 */
#include "shell/game_delivery/install_path.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/utf.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/legacy_db_lock.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;

// Lines of other sections and keys keep their text and order, but line ends become "\n" and the
// last line gains one. The section header must match exactly after trimming, while the key ignores
// case. An empty text becomes just the header and the path line.
std::string edit_install_path(std::string_view text, std::string_view value) {
  const std::string header = served_game_section_header();
  const std::string key_line = fmt::format("InstallPath={}", value);
  std::vector<std::string> out;
  bool in_section = false, written = false, seen = false;
  std::size_t start = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A text ending in "\n" leaves no line after it.
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  if (text.empty()) lines.clear();
  for (std::string_view line : lines) {
    const std::string_view t = trim_unicode(line);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      // The section ends here without a path line, so it is added before the next header; after
      // that header it would belong to the wrong section.
      if (in_section && !written) {
        out.push_back(key_line);
        written = true;
      }
      in_section = t == header;
      seen |= in_section;
      out.emplace_back(line);
      continue;
    }
    const std::size_t eq = t.find('=');
    // Each path line in the section is replaced, so duplicates cannot keep an old folder.
    if (in_section && eq != std::string_view::npos && ascii_iequals(trim_unicode(t.substr(0, eq)), "InstallPath")) {
      out.push_back(key_line);
      written = true;
      continue;
    }
    out.emplace_back(line);
  }
  // When the section was seen but already left, the path has been written by then; only a section
  // that runs to the end of the text can still lack it.
  if (seen) {
    if (in_section && !written) out.push_back(key_line);
  } else {
    if (!out.empty()) out.emplace_back();
    out.emplace_back(header);
    out.push_back(key_line);
  }
  std::string result;
  for (const auto& line : out) {
    result += line;
    result += '\n';
  }
  return result;
}

// Removes each old mark in the section and, when an update is owed, puts one new mark right after
// the first path line, or at the section's end if there is none.
std::string edit_owed_update_mark(std::string_view text, bool owed) {
  const std::string header = served_game_section_header();
  const std::string mark = fmt::format("{}=1", kOwedUpdateKey);
  std::vector<std::string> out;
  // Starting as written when nothing is owed switches off all the insertions below, so the same
  // loop only removes.
  bool in_section = false, written = !owed;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = trim_unicode(line);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      if (in_section && !written) {
        out.push_back(mark);
        written = true;
      }
      in_section = t == header;
      out.emplace_back(line);
      continue;
    }
    const std::size_t eq = t.find('=');
    const std::string_view key = eq == std::string_view::npos ? std::string_view() : trim_unicode(t.substr(0, eq));
    if (in_section && ascii_iequals(key, kOwedUpdateKey)) continue;  // every old mark goes
    out.emplace_back(line);
    if (in_section && !written && ascii_iequals(key, "InstallPath")) {
      out.push_back(mark);
      written = true;
    }
  }
  // A section that was left has its mark by now. Being outside it here therefore means that it
  // does not exist, and the header has to be added too.
  if (!written) {
    if (!in_section) {
      if (!out.empty()) out.emplace_back();
      out.emplace_back(header);
    }
    out.push_back(mark);
  }
  std::string result;
  for (const auto& line : out) {
    result += line;
    result += '\n';
  }
  return result;
}

namespace {

// Edits Vornnet.db under its lock and writes it back atomically. Every error
// but the lock's is Final: a folder or file that cannot be written stays so.
RunStatus edit_legacy_db(const std::function<std::string(std::string_view)>& edit) {
  auto db = legacy_db_path();
  if (!db) return fail_as(FailureKind::Final, db.error());
  if (db->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db->parent_path(), ec);
    if (ec) {
      return fail_as(FailureKind::Final, fmt::format("创建 Vorn.net 配置目录失败 {}: {}", db->parent_path().string(),
                                                     sys_error_text(ec.value())));
    }
  }
  // Held until the function returns, so the text that is edited is still the current one when it
  // is written back.
  auto lock = lock_legacy_db(*db);
  if (!lock) {
    // A lock that another writer holds is worth another run; a folder that
    // cannot take the lock file (read-only, full) stays so.
    const bool lasting = db->has_parent_path() && ::access(db->parent_path().c_str(), W_OK) != 0 &&
                         is_lasting_write_error(errno);
    // errno is consulted only after access has failed and set it, so a writable folder leads to a
    // retry.
    return fail_as(lasting ? FailureKind::Final : FailureKind::Retry, lock.error());
  }
  std::string text;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and goes to the
  // read instead of being taken for an empty file.
  const bool exists = fs::exists(fs::symlink_status(*db, ec));
  if (exists) {
    auto read = read_legacy_db(*db);
    // An existing file that cannot be read is left alone: its other sections must survive.
    if (!read) return fail_as(FailureKind::Final, fmt::format("写入安装路径失败 {}: {}", db->string(), read.error()));
    text = std::move(*read);
  }
  if (auto written = platform::write_file_atomic(*db, edit(text)); !written) {
    return fail_as(FailureKind::Final, fmt::format("写入安装路径失败 {}: {}", db->string(), written.error()));
  }
  return {};
}

}  // namespace

RunStatus write_install_path(const fs::path& install_dir, bool update_owed) {
  const std::string folder = folder_text(install_dir);
  return edit_legacy_db([&](std::string_view text) {
    // The path goes in first so that the mark finds its line to follow. Both land in one write, so
    // no reader sees a new folder with the old mark.
    return edit_owed_update_mark(edit_install_path(text, folder), update_owed);
  });
}

Status clear_owed_update_mark() {
  auto cleared = edit_legacy_db([](std::string_view text) {
    // Without a mark the text is passed through untouched, which spares it the line-end changes of
    // the edit.
    return ini_lookup_exact(text, kServedGameId, kOwedUpdateKey) ? edit_owed_update_mark(text, false)
                                                                 : std::string(text);
  });
  // Callers get only the text; whether the failure was worth a retry is dropped here.
  if (!cleared) return fail(cleared.error().text);
  return {};
}

// Gives no folder for a missing or unreadable file, a mark other than 1, or an absent or empty
// path, and does not report which it was.
std::optional<fs::path> recorded_install_owing_update() {
  auto db = legacy_db_path();
  std::error_code ec;
  if (!db || !fs::is_regular_file(*db, ec)) return std::nullopt;
  auto text = read_legacy_db(*db);
  if (!text) return std::nullopt;
  // A byte order mark would stick to the first line and could hide a header there. The result is a
  // view, so text must outlive it.
  const std::string_view body = without_utf8_bom(*text);
  auto mark = ini_lookup_exact(body, kServedGameId, kOwedUpdateKey);
  if (!mark || trim_unicode(*mark) != "1") return std::nullopt;
  auto folder = ini_lookup_exact(body, kServedGameId, "InstallPath");
  if (!folder || folder->empty()) return std::nullopt;
  return fs::path(*folder);
}

}  // namespace vornw::shell
