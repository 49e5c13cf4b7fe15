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

// The byte with which a scrambled server list is XOR-ed:
// VORNW_SERVER_LIST_SCRAMBLE_BYTE (decimal or "0x" and hexadecimal, 0 to
// 255), else 0x66. A value that does not read gives 0x66.
inline constexpr const char* kServerListScrambleByteVariable = "VORNW_SERVER_LIST_SCRAMBLE_BYTE";
std::optional<std::uint8_t> read_scramble_byte(std::string_view text);
std::uint8_t server_list_scramble_byte();

// The servers of the file in file order, with the recommendation marks of the
// stored choice, the "推荐" mark or the first telecom/netcom server. Malformed
// lines are skipped; reading stops at a "#ver:65" line.
// Error: "读取区服列表失败 {path}: {cause}".
Result<std::vector<CatalogServer>> parse_server_list(const std::filesystem::path& path,
                                                     const std::optional<StoredServerChoice>& choice);

// The same for the file's bytes (no error).
std::vector<CatalogServer> parse_server_list_bytes(std::string bytes,
                                                   const std::optional<StoredServerChoice>& choice);

}  // namespace vornw::shell
