#pragma once
// The game's own server list, Config/serverlist.ini in the install folder:
// plain or scrambled with one byte, in the ANSI code page. Only read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/records/catalog_records.h"

namespace vornw::shell {

// The server chosen last time, as stored in Vornnet.db.
struct StoredServerChoice {
  std::string last_login;
  std::optional<std::uint32_t> index;
};

inline constexpr const char* kServerListScrambleByteVariable = "VORNW_SERVER_LIST_SCRAMBLE_BYTE";

// The catalog's settings, made from the environment once when the shell sets
// up and read through the application.
struct CatalogSettings {
  // The byte with which a scrambled server list is XOR-ed:
  // VORNW_SERVER_LIST_SCRAMBLE_BYTE (decimal or "0x" and hexadecimal, 0 to
  // 255), else 0x66. A value that does not read gives 0x66.
  std::uint8_t server_list_scramble_byte = 0x66;

  static CatalogSettings from_environment();
};

// The byte a text names (decimal, or "0x" and hexadecimal); none for anything
// else or a number above 255.
std::optional<std::uint8_t> read_scramble_byte(std::string_view text);

// The servers of the file in file order, with the recommendation marks of the
// stored choice, the "推荐" mark or the first telecom/netcom server. Malformed
// lines are skipped; reading stops at a "#ver:65" line.
// A file that does not start with "node" is unscrambled with `scramble_byte`.
// Error: "读取区服列表失败 {path}: {cause}".
Result<std::vector<CatalogServer>> parse_server_list(const std::filesystem::path& path,
                                                     const std::optional<StoredServerChoice>& choice,
                                                     std::uint8_t scramble_byte);

// The same for the file's bytes (no error).
std::vector<CatalogServer> parse_server_list_bytes(std::string bytes,
                                                   const std::optional<StoredServerChoice>& choice,
                                                   std::uint8_t scramble_byte);

}  // namespace vornw::shell
