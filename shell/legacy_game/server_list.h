#pragma once
// The game's own server list, Config/serverlist.ini in the install folder:
// plain or scrambled with one byte, in the ANSI code page. Only read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/records/catalog_records.h"

namespace vornw::shell {

// The server chosen last time, as stored in Vornnet.db.
struct StoredServerChoice {
  std::string last_login;
  std::optional<std::uint32_t> index;
};

// The byte with which a scrambled server list is XOR-ed (a setting; 0x66
// unless set).
std::uint8_t server_list_scramble_byte();
void set_server_list_scramble_byte(std::uint8_t value);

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
