/*
 * Turns the game's server list into catalog records. The bytes are unscrambled if needed,
 * converted to UTF-8 and read line by line; a line's columns give the server's name, address and
 * kind, and a line without a kind is dropped. Recommendation marks are set per server while
 * reading, and a last pass over the result picks a fallback when none was set. The line number is
 * kept as the server's index, so it must count skipped lines too.
 */
#include "shell/catalog/server_list.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/env_settings.h"
#include "base/utf.h"
#include "platform/code_page.h"

namespace vornw::shell {

namespace {

constexpr std::string_view kTelecom = "电信";
constexpr std::string_view kNetcom = "网通";
constexpr std::string_view kRecommendMark = "推荐";
// Contains the 推荐 mark itself, so such a server is recommended when a ts column brings it back
// into the list.
constexpr std::string_view kHiddenServerMark = "星环竞技-跨服赛推荐";
constexpr std::string_view kEndMark = "#ver:65";


// The code point starting at text[i] and its length in bytes (an invalid byte
// counts as one byte, never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  std::size_t len = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end of the text advances by one byte,
  // so the caller's loop cannot run past the end.
  if (i + len > text.size() || len == 1) return {byte < 0x80 ? char32_t(byte) : char32_t(0xFFFD), 1};
  // The mask drops the length bits of the first byte. For the ideographic space E3 80 80 it is
  // 0x0F, leaving 3, and two shifts by 6 give 0x3000.
  char32_t cp = byte & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, len};
}

// The columns of a line: its parts between runs of Unicode white space.
std::vector<std::string_view> split_columns(std::string_view line) {
  std::vector<std::string_view> columns;
  // npos means that no column is open. The returned views point into the line, which must outlive
  // them.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    auto [cp, len] = decode_at(line, i);
    if (is_unicode_white_space(cp)) {
      if (start != std::string_view::npos) columns.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) columns.push_back(line.substr(start));
  return columns;
}

// Keeps empty parts, unlike split_columns: "ts:1:" gives "ts", "1" and "", which read_ts_spec
// relies on.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t cut = text.find(sep);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

// Accepts digits and exactly three dots. "10.0.1" fails with two dots, while "..." passes, as
// neither the presence nor the range of the numbers is checked.
bool is_ping_host(std::string_view column) {
  int dots = 0;
  for (char c : column) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

struct TsSpec {
  std::uint32_t kind;
  std::string exec_ext;
};

// The number of parts decides the kind: "ts:1:abc" has three and gives kind 3 with "abc",
// "ts:1:2:abc:3" has five and gives kind 4 with "abc". Four parts, or "TS" in capitals, are no
// spec.
std::optional<TsSpec> read_ts_spec(std::string_view column) {
  auto parts = split_all(column, ':');
  if (parts.front() != "ts") return std::nullopt;
  if (parts.size() == 3) return TsSpec{3, std::string(parts[2])};
  if (parts.size() == 5) return TsSpec{4, std::string(parts[3])};
  return std::nullopt;
}

// Kind 4 takes the default branch. Kind 0 does not get here, since the reader drops such lines
// first.
std::string_view region_of(std::uint32_t kind) {
  switch (kind) {
    case 1: return "telecom";
    case 2: return "netcom";
    case 3: return "experience";
    default: return "marlow";
  }
}

}  // namespace

std::optional<std::uint8_t> read_scramble_byte(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up: "5A" stops at the A in base 10 and is refused, as is a bare
  // "0x", which is too short for the prefix branch. "0x1FF" reads as 511 and exceeds a byte.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

CatalogSettings CatalogSettings::from_environment() {
  CatalogSettings s;
  if (const auto text = env_value(kServerListScrambleByteVariable))
    s.server_list_scramble_byte = read_scramble_byte(*text).value_or(s.server_list_scramble_byte);
  return s;
}

std::vector<CatalogServer> parse_server_list_bytes(std::string bytes, const std::optional<StoredServerChoice>& choice,
                                                   std::uint8_t scramble_byte) {
  // XOR has to come before the code page conversion, which needs the real bytes. The bytes are
  // taken by value so they can be changed in place.
  if (!bytes.starts_with("node")) {
    const char key = static_cast<char>(scramble_byte);
    for (char& c : bytes) c ^= key;
  }
  const std::string text = platform::ansi_to_utf8(bytes);

  std::vector<CatalogServer> servers;
  std::string_view rest = text;
  // The counter advances on every continue as well, so blank, short and dropped lines use up a
  // number. That number is compared with the stored index below.
  for (std::uint32_t line_number = 0; !rest.empty(); ++line_number) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim_unicode(line);
    if (line.empty()) continue;
    if (line == kEndMark) break;
    auto columns = split_columns(line);
    // Columns 3 to 6 are read without further checks, so seven are the minimum; the first three
    // are ignored.
    if (columns.size() < 7) continue;

    std::string_view name_column = columns[3];
    std::size_t comma = name_column.find(',');
    // The first comma ends the name and the rest is the network part. "甲区,网通,电信" gives "网通,电信",
    // where telecom is tested first and wins.
    std::string_view name = trim_unicode(name_column.substr(0, comma));
    std::string_view network =
        comma == std::string_view::npos ? std::string_view() : trim_unicode(name_column.substr(comma + 1));
    std::string_view host = columns[4], port = columns[5], id = columns[6];
    if (name.empty() || host.empty() || port.empty() || id.empty()) continue;

    std::uint32_t kind = 0;  // none yet
    if (network.find(kTelecom) != std::string_view::npos) {
      kind = 1;
    } else if (network.find(kNetcom) != std::string_view::npos) {
      kind = 2;
    }
    // Must stand before the ts columns are read, as a spec there may give the server a kind again.
    if (name.find(kHiddenServerMark) != std::string_view::npos) kind = 0;

    std::optional<std::string> ping_host;
    if (columns.size() > 7 && is_ping_host(columns[7])) ping_host = std::string(columns[7]);

    std::optional<std::string> exec_ext;
    // Both columns are looked at and the later spec wins: "ts:1:a ts:1:2:b:3" ends with kind 4 and
    // "b".
    for (std::size_t c = 7; c <= 8 && c < columns.size(); ++c) {
      if (auto spec = read_ts_spec(columns[c])) {
        kind = spec->kind;
        exec_ext = std::move(spec->exec_ext);
      }
    }
    if (kind == 0) continue;

    CatalogServer server;
    server.server_id = std::string(id);
    server.server_name = std::string(name);
    server.region_code = std::string(region_of(kind));
    server.server_type = kind;
    server.exec_ext = std::move(exec_ext);
    server.server_index = line_number;
    server.server_guid = std::string(id);
    server.host = std::string(host);
    server.port = std::string(port);
    server.ping_host = std::move(ping_host);
    // Name or index is enough, so an outdated index can mark a second server. A choice without an
    // index matches by name alone.
    if (choice && (choice->last_login == server.server_name || choice->index == line_number)) {
      server.recommended = true;
    } else {
      server.recommended = name_column.find(kRecommendMark) != std::string_view::npos;
    }
    servers.push_back(std::move(server));
  }

  // The fallback takes the first server of kind 1 or 2. A list holding just kinds 3 and 4 stays
  // without a recommendation.
  bool any_recommended = false;
  for (const auto& server : servers) any_recommended = any_recommended || server.recommended;
  if (!any_recommended) {
    for (auto& server : servers) {
      if (server.server_type == 1u || server.server_type == 2u) {
        server.recommended = true;
        break;
      }
    }
  }
  return servers;
}

Result<std::vector<CatalogServer>> parse_server_list(const std::filesystem::path& path,
                                                     const std::optional<StoredServerChoice>& choice,
                                                     std::uint8_t scramble_byte) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("读取区服列表失败 {}: {}", path.string(), bytes.error()));
  return parse_server_list_bytes(std::move(*bytes), choice, scramble_byte);
}

}  // namespace vornw::shell
