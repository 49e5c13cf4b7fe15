/*
 * Turns raw facts about the machine into launcher texts. The Get functions read the system and
 * pass what they find to the matching formatter, which works from its arguments alone and so also
 * runs on made-up facts. The two name formatters take os-release values through OsReleaseValue and
 * convert them from UTF-8 before joining and cutting, so their length limits count ANSI code page
 * bytes.
 */
#include "launcher/system_info.h"

#include <cstdio>
#include <sstream>

#include "base/utf.h"
#include "platform/admin.h"
#include "platform/code_page.h"
#include "platform/network_adapters.h"
#include "platform/process_list.h"

namespace vornw::launcher {
namespace {

_tstringA cut(std::string text, std::size_t max_bytes) {
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}

// os-release values are UTF-8; launcher texts are in the ANSI code page.
std::string release_value(const OsFacts& facts, const char* key) {
  return platform::utf8_to_ansi(OsReleaseValue(facts.os_release, key));
}

}  // namespace

_tstringA FormatMacAddress(const unsigned char* bytes, std::size_t length) {
  _tstringA text;
  for (std::size_t i = 0; i < length && i < 8; ++i) {
    // Room for two digits, the dash and the terminating null.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x-", bytes[i]);
    text += pair;
  }
  // Drops the dash after the last pair; with no bytes the text is empty and stays so.
  if (text.size() > 1) text.pop_back();
  return text;
}

_tstringA GetMacAddressText() {
  for (const auto& adapter : platform::network_adapters()) {
    if (adapter.loopback || adapter.hardware_address.empty()) continue;
    return FormatMacAddress(adapter.hardware_address.data(), adapter.hardware_address.size());
  }
  return {};
}

OsFacts ReadOsFacts() { return platform::read_os_facts(); }

std::string OsReleaseValue(const std::string& os_release, const std::string& key) {
  std::istringstream lines(os_release);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::size_t eq = line.find('=', start);
    // The whole name before "=" has to match, so "ID" does not find "ID_LIKE=x".
    if (eq == std::string::npos || line.compare(start, eq - start, key) != 0 || eq - start != key.size()) continue;
    std::string raw = line.substr(eq + 1);
    std::string value;
    char quote = 0;
    // Quotes are dropped and may open or close anywhere in the value. A backslash outside single
    // quotes keeps the next character as it is, and an unquoted blank or "#" ends the value: "a
    // b"\#c # d gives a b#c.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote != '\'' && c == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (quote == 0 && (c == ' ' || c == '\t' || c == '#')) {
        break;
      } else {
        value += c;
      }
    }
    // The first line with the key decides, even when its value is empty.
    return value;
  }
  return {};
}

_tstringA OsShortName(const OsFacts& facts) {
  std::string name = release_value(facts, "NAME");
  std::string version = release_value(facts, "VERSION_ID");
  if (name.empty()) name = facts.sysname;
  if (!name.empty() && !version.empty()) name += " " + version;
  return cut(name, 99);
}

_tstringA OsVersionCode(const OsFacts& facts) {
  unsigned major = 0, minor = 0;
  // Both numbers are required: "6.18.44-fc" gives 6.18, while "weird" gives the empty text.
  if (std::sscanf(facts.release.c_str(), "%u.%u", &major, &minor) != 2) return {};
  _tstringA code;
  code.Format(2, "%u.%u", major, minor);
  return code;
}

_tstringA OsFullName(const OsFacts& facts) {
  if (facts.release.empty()) return {};
  std::string name = release_value(facts, "PRETTY_NAME");
  if (name.empty()) {
    name = release_value(facts, "NAME");
    std::string version = release_value(facts, "VERSION");
    if (!name.empty() && !version.empty()) name += " " + version;
  }
  // Reached with an empty name only when os-release has neither PRETTY_NAME nor NAME.
  if (name.empty()) name = facts.sysname;
  name += " (kernel " + facts.release + ")";
  const std::string& m = facts.machine;
  if (m == "x86_64") {
    name += ", 64-bit";
  } else if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) {
    name += ", 32-bit";
  }
  return cut(name, 999);
}

_tstringA GetOsShortName() { return OsShortName(ReadOsFacts()); }
_tstringA GetOsVersionCode() { return OsVersionCode(ReadOsFacts()); }
_tstringA GetOsFullName() { return OsFullName(ReadOsFacts()); }

bool IsRunAsAdmin() { return platform::is_elevated(); }

bool IsProcessRunning(const std::u16string& exe_name) {
  for (const auto& process : platform::list_processes()) {
    if (utf8_to_utf16(process.image_name) == exe_name) return true;
  }
  return false;
}

}  // namespace vornw::launcher
