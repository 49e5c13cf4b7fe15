#pragma once
// Profile functions: reading and writing private INI files with the rules the
// Windows functions keep. Sections and keys match without regard to ASCII case,
// the first match wins, file and section are created on write, other lines stay
// as they are (CR LF kept), a rewrite goes through a temporary file and a rename.
// A file that begins with a UTF-16LE byte-order mark is read and written as
// UTF-16LE, one that begins with the UTF-8 byte-order mark as UTF-8; any other
// file is read and written in the ANSI code page (platform/code_page.h), and a
// new file is written in it too. Texts passed in and out are UTF-8. Calls of
// one process are serialised, so concurrent writers lose no update.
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
// missing or the key's line has no "=" (the default without trailing blanks).
// Like the Windows function the result is cut to `buffer_chars - 1` UTF-16
// units (nothing for a buffer of 0).
std::string get_private_profile_string(std::string_view section, std::string_view key,
                                       std::string_view default_value,
                                       const std::filesystem::path& file,
                                       std::size_t buffer_chars = 1024);

// The whole value as get_private_profile_string reads it, without a buffer
// cut (empty when missing), in one pass over the file: a value of any length
// is read at once.
std::string get_private_profile_value(std::string_view section, std::string_view key,
                                      const std::filesystem::path& file);

// As get_private_profile_string, with every text in the ANSI code page (the
// narrow function): the result is cut to `buffer_bytes - 1` bytes.
std::string get_private_profile_string_ansi(std::string_view section, std::string_view key,
                                            std::string_view default_value,
                                            const std::filesystem::path& file,
                                            std::size_t buffer_bytes = 260);

// The value read as a decimal integer (leading digits, optional sign); the
// default when the key is missing or does not begin with a number.
int get_private_profile_int(std::string_view section, std::string_view key, int default_value,
                            const std::filesystem::path& file);

// Names of the sections in file order (each once, as first spelled); the keys
// of the first section of that name in file order.
std::vector<std::string> get_private_profile_section_names(const std::filesystem::path& file);
std::vector<std::string> get_private_profile_keys(std::string_view section,
                                                  const std::filesystem::path& file);

// Writes `key` = `value` into `section`: an existing key's line is replaced in
// place, a new key goes after the last non-blank line of its section, a new section is
// appended at the end of the file. A missing value deletes the key; a missing
// key deletes the whole section (deleting what is not there changes nothing).
// The folder is not created. Error: the system's error text, for example
// sys_error_text(ENOENT) for a missing folder, sys_error_text(EACCES) for a
// read-only file, and sys_error_text(EINVAL) for a section, key or value with
// a line break, or a key with "=" (they could not be read back as written).
// The file is written as platform/atomic_file.h's write_file_atomic writes: no link
// followed, regular files only, a file without a write bit refused (also for
// root); a new file gets `new_file_mode`. An odd trailing byte of a UTF-16LE
// file (half a unit) is dropped, so that the lines after it stay aligned.
Status write_private_profile_string(std::string_view section, std::optional<std::string_view> key,
                                    std::optional<std::string_view> value,
                                    const std::filesystem::path& file,
                                    unsigned new_file_mode = 0644);

}  // namespace vornw::platform
