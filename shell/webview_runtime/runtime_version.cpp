/*
 * Reads dotted versions and picks version and build words out of query outputs. Parsing for
 * comparison is lenient and counts a bad part as 0, while the search for a word is strict and
 * passes over a word with a bad part; both rest on one 32-bit reader. No state is kept between
 * calls.
 */
#include "shell/webview_runtime/runtime_version.h"

#include <algorithm>

#include "base/text_lines.h"
#include "base/utf.h"

namespace vornw::shell {
namespace {

// An optional "+" and one or more digits whose value fits 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: it is at most 4294967295
    // before the next multiplication by 10.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Keeps empty parts: "109..0" gives "109", "" and "0", and an empty text gives one empty part,
// which parse_runtime_version turns into {0}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

RuntimeVersion parse_runtime_version(std::string_view text) {
  RuntimeVersion version;
  for (std::string_view part : split(text, '.')) version.push_back(read_u32(part).value_or(0));
  return version;
}

int compare_runtime_versions(const RuntimeVersion& a, const RuntimeVersion& b) {
  const auto order = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool runtime_version_at_least(std::string_view version, std::string_view minimum) {
  return compare_runtime_versions(parse_runtime_version(version), parse_runtime_version(minimum)) >= 0;
}

std::optional<std::string> find_version_word(std::string_view output) {
  const std::string text = sanitize_utf8(output);
  for (std::string_view word : split_ascii_words(text)) {
    const auto parts = split(word, '.');
    if (parts.size() < 3) continue;
    if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return read_u32(p).has_value(); }))
      return std::string(word);
  }
  return std::nullopt;
}

Result<std::uint32_t> find_build_word(std::string_view output) {
  const std::string text = sanitize_utf8(output);
  for (std::string_view word : split_ascii_words(text)) {
    // For "0 999 19045" the first two words are numbers but not above 999, so 19045 is returned.
    if (auto value = read_u32(word); value && *value > 999) return *value;
  }
  return fail("无法识别 Windows Build。");
}

}  // namespace vornw::shell
