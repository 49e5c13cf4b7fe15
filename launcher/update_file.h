#pragma once
// Compressed update files: a 4-byte little-endian unpacked size followed by a
// zlib stream (not gzip, although the servers name such files with ".gz").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "launcher/tstring.h"

namespace vornw::launcher {

// The default of the largest unpacked size taken from a file's header; a
// larger one is refused before any memory is taken.
inline constexpr std::uint32_t kMaxUnpackedUpdateFileSize = 1u << 30;

// The largest unpacked size: the setting VORNW_LAUNCHER_UNPACK_LIMIT_BYTES
// (a decimal number of bytes, at most 4294967295), else
// kMaxUnpackedUpdateFileSize. Read at every call.
std::uint32_t MaxUnpackedUpdateFileSize();

// Whether a file name names a compressed update file (".gz" anywhere in it).
bool IsCompressedName(std::string_view name);
// The name before its first ".gz" (the whole name when it holds none).
std::string PlainName(std::string_view name);

// Unpacks a zlib stream that must unpack to exactly `unpacked_size` bytes.
// Errors: "unpacked size %u is above the limit", "unpacked size %u cannot come
// from %zu compressed bytes", "out of memory for %u unpacked bytes",
// "stream unpacks to more than %u bytes", "damaged zlib stream (zlib error %d)"
// (also for a stream cut short),
// "stream unpacks to %lu bytes instead of %u".
Result<std::string> UnpackUpdateData(const unsigned char* data, std::size_t length, std::uint32_t unpacked_size);
// The unpacked size a compressed update file's 4-byte header gives; none for
// bytes shorter than the header.
std::optional<std::uint32_t> PackedHeaderSize(std::string_view file_bytes);
// Unpacks the whole bytes of a compressed update file. Errors: "compressed file
// shorter than its 4-byte header", and those of UnpackUpdateData.
Result<std::string> UnpackUpdateFile(std::string_view file_bytes);
// Reads the file at the (ANSI code page) path and unpacks it. A file refused
// for its size writes one line "Refused compressed update file <path>: <error>"
// to the launcher log. Only a regular file is read (no link followed). Errors:
// "cannot read <path>: <system text>", "compressed file of %lld bytes is above
// the limit", and those of UnpackUpdateFile.
Result<std::string> ReadUpdateFile(const _tstringA& path);

}  // namespace vornw::launcher
