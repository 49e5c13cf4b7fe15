/*
 * Reads and sets one flag in an INI-style settings file that tells whether the first scan still
 * has to run. The read path walks the lines and stops at the first matching key inside a
 * [Platform] section; a missing file or key means the scan should run. The mark path reads the old
 * text, passes it through mark_legacy_scan_done_text, which touches no files, and writes the
 * result back. Both paths share is_header, is_key_line and read_utf8.
 */
#include "shell/platform_local/platform_local.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/utf.h"
#include "shell/legacy_paths/program_dirs.h"
#include "base/text_lines.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "LegacyInstallInitialScanDone";

bool is_header(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// Compares the part before the first equals sign, ignoring outer blanks and ASCII case, so a line
// commented out with a leading semicolon does not match.
bool is_key_line(std::string_view line) {
  std::size_t eq = line.find('=');
  return eq != std::string_view::npos && ascii_iequals(trim_unicode(line.substr(0, eq)), kKey);
}

// The file's text; a file that is not UTF-8 is refused like an unreadable one.
Result<std::string> read_utf8(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("读取本地配置失败 {}: {}", path.string(), bytes.error()));
  if (!is_valid_utf8(*bytes)) {
    return fail(fmt::format("读取本地配置失败 {}: {}", path.string(), sys_error_text(EILSEQ)));
  }
  return std::move(*bytes);
}

}  // namespace

Result<fs::path> platform_local_path() {
  auto base = program_dir();
  if (!base) return fail(base.error());
  return *base / "platform-local.ini";
}

Result<PlatformLocalScanState> platform_local_legacy_scan_state() {
  auto path = platform_local_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // exists follows links, so a dangling link counts as no file here.
  if (!fs::exists(*path, ec)) return PlatformLocalScanState{true};
  auto text = read_utf8(*path);
  if (!text) return fail(text.error());
  const std::string_view body = without_utf8_bom(*text);
  bool inside = false;
  for (std::string_view line : split_lines(body)) {
    std::string_view trimmed = trim_unicode(line);
    if (is_header(trimmed)) {
      // Ten characters are the two brackets and the eight letters. The inside is not trimmed, so [
      // Platform ] is a different section.
      inside = trimmed.size() == 10 && ascii_iequals(trimmed.substr(1, 8), "platform");
      continue;
    }
    if (!inside || !is_key_line(trimmed)) continue;
    std::string value = ascii_lower(trim_unicode(trimmed.substr(trimmed.find('=') + 1)));
    bool done = value == "1" || value == "on" || value == "yes" || value == "true";
    // The first key line decides, whatever follows it; a value such as 2 counts as not done.
    return PlatformLocalScanState{!done};
  }
  return PlatformLocalScanState{true};
}

std::string mark_legacy_scan_done_text(std::string_view old_text) {
  std::vector<std::string> lines;
  // Copies, because the views point into old_text and the lines are edited below.
  for (std::string_view line : split_lines(old_text)) lines.emplace_back(line);
  const std::string key_line = std::string(kKey) + "=1";

  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (ascii_iequals(trim_unicode(lines[i]), "[Platform]")) {
      header = i;
      break;
    }
  }
  if (!header) {
    if (!lines.empty() && !trim_unicode(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("[Platform]");
    header = lines.size() - 1;
  }
  // Where a new key line goes: before the next header, or at the end of the text. For the lines
  // [Platform], B=2, [Next] it is index 2, so the key lands after B=2.
  std::size_t end = lines.size();
  std::optional<std::size_t> key;
  for (std::size_t i = *header + 1; i < lines.size(); ++i) {
    std::string_view trimmed = trim_unicode(lines[i]);
    if (is_header(trimmed)) {
      end = i;
      break;
    }
    if (is_key_line(lines[i])) {
      key = i;
      break;
    }
  }
  if (key) {
    lines[*key] = key_line;
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), key_line);
  }
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

Status platform_local_mark_legacy_scan_done() {
  auto path = platform_local_path();
  if (!path) return fail(path.error());
  fs::path folder = path->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建本地配置目录失败 {}: {}", folder.string(), sys_error_text(ec.value())));
  std::string old_text;
  if (fs::exists(*path, ec)) {
    auto text = read_utf8(*path);
    // Stops before the write, so a file that could not be read as UTF-8 keeps its content.
    if (!text) return fail(text.error());
    old_text = std::move(*text);
  }
  auto written = platform::write_file_atomic(*path, mark_legacy_scan_done_text(old_text));
  if (!written) return fail(fmt::format("写入本地配置失败 {}: {}", path->string(), written.error()));
  return {};
}

}  // namespace vornw::shell
