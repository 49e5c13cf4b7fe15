#include "shell/game_delivery/install_path.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/utf.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/legacy_db_lock.h"

namespace vornw::shell {
namespace fs = std::filesystem;

std::string edit_install_path(std::string_view text, std::string_view value) {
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
      if (in_section && !written) {
        out.push_back(key_line);
        written = true;
      }
      in_section = t == "[82]";
      seen |= in_section;
      out.emplace_back(line);
      continue;
    }
    const std::size_t eq = t.find('=');
    if (in_section && eq != std::string_view::npos && ascii_iequals(trim_unicode(t.substr(0, eq)), "InstallPath")) {
      out.push_back(key_line);
      written = true;
      continue;
    }
    out.emplace_back(line);
  }
  if (seen) {
    if (in_section && !written) out.push_back(key_line);
  } else {
    if (!out.empty()) out.emplace_back();
    out.emplace_back("[82]");
    out.push_back(key_line);
  }
  std::string result;
  for (const auto& line : out) {
    result += line;
    result += '\n';
  }
  return result;
}

Status write_install_path(const fs::path& install_dir) {
  auto db = legacy_db_path();
  if (!db) return fail(db.error());
  if (db->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db->parent_path(), ec);
    if (ec) {
      return fail(fmt::format("创建 Vorn.net 配置目录失败 {}: {}", db->parent_path().string(),
                              sys_error_text(ec.value())));
    }
  }
  auto lock = lock_legacy_db(*db);
  if (!lock) return fail(lock.error());
  std::string text;
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(*db, ec));
  if (exists) {
    auto read = read_legacy_db(*db);
    // An existing file that cannot be read is left alone: its other sections must survive.
    if (!read) return fail(fmt::format("写入安装路径失败 {}: {}", db->string(), read.error()));
    text = std::move(*read);
  }
  const std::string edited = edit_install_path(text, folder_text(install_dir));
  if (auto written = platform::write_file_atomic(*db, edited); !written) {
    return fail(fmt::format("写入安装路径失败 {}: {}", db->string(), written.error()));
  }
  return {};
}

}  // namespace vornw::shell
