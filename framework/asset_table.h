#pragma once
// The embedded front end: a table of Brotli-compressed files generated at build
// time (vornw_asset_table in framework/cmake/VornwAssetTable.cmake), with the
// SHA-256 sources of its script files for the policy's script-src.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::framework {

struct AssetEntry {
  std::string_view path;                // "/index.html", "/assets/index-1a2b.js"
  const std::uint8_t* compressed;       // Brotli stream (RFC 7932)
  std::size_t compressed_size;
  std::size_t size;                     // size after decompression
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" per script file

  // The entry stored under `path` exactly, or none.
  const AssetEntry* find(std::string_view path) const;
};

// A served asset: decompressed bytes and their MIME type.
struct Asset {
  std::string path;
  std::string mime_type;
  std::string content;
};

// Decompresses one entry. Error: "资源解压失败: {path}".
Result<std::string> decompress(const AssetEntry& entry);

// The MIME type for a file name by its extension ("application/octet-stream"
// for an unknown one).
std::string_view mime_type_for(std::string_view path);

// Maps a request path to the table's key: the query and fragment are dropped,
// "/" and paths whose last segment has no extension become "/index.html",
// percent escapes are decoded. None for a path that leaves the root ("..").
std::optional<std::string> asset_key_for(std::string_view request_path);

// Looks a request path up and decompresses it. Errors: "asset not found: {path}"
// for a path the table does not hold, the decompression error otherwise.
Result<Asset> load_asset(const AssetTable& table, std::string_view request_path);

}  // namespace vornw::framework
