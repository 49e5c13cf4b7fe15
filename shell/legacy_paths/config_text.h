#pragma once
// Readers for the small INI-style files that other programs of the platform
// write too (source.cfg, Vornnet.db, settings.cfg, linknode.cfg).
#include <optional>
#include <string>
#include <string_view>

namespace vornw::shell {

// The file's bytes as text: valid UTF-8 as it is (a byte-order mark kept),
// else decoded from the ANSI code page. Never fails.
std::string decode_config_text(std::string_view bytes);

// The value of `key` in `section`: a leading UTF-8 byte-order mark skipped,
// section names and keys compared ignoring ASCII case, lines starting with '#'
// or ';' ignored, the first match wins. None when absent; the value may be empty.
std::optional<std::string> ini_lookup(std::string_view text, std::string_view section,
                                      std::string_view key);

// The stricter dialect: no byte-order mark skipped, the section name compared
// byte for byte, comment lines not special. Keys still ignore ASCII case.
std::optional<std::string> ini_lookup_exact(std::string_view text, std::string_view section,
                                            std::string_view key);

// The value of `key` in a text of key=value pairs joined by '&' (key compared
// ignoring ASCII case, both sides trimmed, no percent-decoding); empty when absent.
std::string split_query_pairs(std::string_view text, std::string_view key);

}  // namespace vornw::shell
