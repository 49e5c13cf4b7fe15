#pragma once
// Profile functions: reading and writing private INI files with the rules the
// Windows functions keep. Sections and keys match without regard to ASCII case,
// the first match wins, file and section are created on write, other lines stay
// as they are (CR LF kept), a rewrite goes through a temporary file and a rename.
// A file that begins with a UTF-16LE byte-order mark is read and written as
// UTF-16LE; any other file is read and written in the ANSI code page
// (platform/code_page.h). Texts passed in and out are UTF-8.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vornw::platform {

// The value of `key` in `section`, trimmed of blanks and, when wholly enclosed,
// of one pair of quotes; `default_value` when the file, section or key is
// missing. Like the Windows function the result is cut to `buffer_chars - 1`
// UTF-16 units.
std::string get_private_profile_string(std::string_view section, std::string_view key,
                                       std::string_view default_value,
                                       const std::filesystem::path& file,
                                       std::size_t buffer_chars = 1024);

// The value read as a decimal integer (leading digits, optional sign); the
// default when the key is missing or does not begin with a number.
int get_private_profile_int(std::string_view section, std::string_view key, int default_value,
                            const std::filesystem::path& file);

// Names of the sections in file order; the keys of one section in file order.
std::vector<std::string> get_private_profile_section_names(const std::filesystem::path& file);
std::vector<std::string> get_private_profile_keys(std::string_view section,
                                                  const std::filesystem::path& file);

// Writes `key` = `value` into `section`. A missing value deletes the key; a
// missing key deletes the whole section. Error: the system's error text.
Status write_private_profile_string(std::string_view section, std::optional<std::string_view> key,
                                    std::optional<std::string_view> value,
                                    const std::filesystem::path& file);

}  // namespace vornw::platform
