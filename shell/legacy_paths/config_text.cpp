/*
 * Decodes small INI-style texts and finds single values by scanning, without building a table.
 * Both INI lookups share one scanner and differ only by the dialect passed to it; each call starts
 * again at the top of the text. Results are owned copies, so the text may go away afterwards.
 */
#include "shell/legacy_paths/config_text.h"

#include "base/utf.h"
#include "platform/code_page.h"

namespace vornw::shell {
namespace {


enum class Dialect { lenient, exact };

std::optional<std::string> lookup(std::string_view text, std::string_view section,
                                  std::string_view key, Dialect dialect) {
  // The exact dialect keeps the mark, so a header on the first line no longer begins with '[' and
  // its section is missed.
  if (dialect == Dialect::lenient) text = without_utf8_bom(text);
  bool inside = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
      // The name is not trimmed, so `[ Source ]` does not match `Source`. Each header sets the
      // flag anew, which lets a repeated section be searched again.
      inside = dialect == Dialect::lenient ? ascii_iequals(name, section) : name == section;
      continue;
    }
    if (!inside || line.empty()) continue;
    // In the exact dialect `#K=1` falls through and is found under the key `#K`.
    if (dialect == Dialect::lenient && (line.front() == '#' || line.front() == ';')) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim_unicode(line.substr(0, eq)), key)) continue;
    // The split is at the first '=', so `K=a=b` gives `a=b`.
    return std::string(trim_unicode(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::string decode_config_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // The code-page conversion never fails: bytes it cannot map become U+FFFD.
  return platform::ansi_to_utf8(bytes);
}

std::optional<std::string> ini_lookup(std::string_view text, std::string_view section,
                                      std::string_view key) {
  return lookup(text, section, key, Dialect::lenient);
}

std::optional<std::string> ini_lookup_exact(std::string_view text, std::string_view section,
                                            std::string_view key) {
  return lookup(text, section, key, Dialect::exact);
}

std::string split_query_pairs(std::string_view text, std::string_view key) {
  while (true) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim_unicode(part.substr(0, eq)), key)) {
      return std::string(trim_unicode(part.substr(eq + 1)));
    }
    // The last pair has been tried, so an absent key and an empty value look alike to the caller.
    if (amp == std::string_view::npos) return {};
    text.remove_prefix(amp + 1);
  }
}

}  // namespace vornw::shell
