/*
 * Turns a compressed update file into its plain content: four bytes of little-endian unpacked
 * size, then a zlib stream. ReadUpdateFile loads the file and refuses one that is too large,
 * UnpackUpdateFile splits off the header, and UnpackUpdateData checks the stated size before it
 * allocates and the real size after unpacking. Failures come back as text in the Result; the size
 * refusals of ReadUpdateFile are also logged.
 */
#include "launcher/update_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <new>

#include "base/env_settings.h"
#include "platform/atomic_file.h"
#include "platform/no_follow.h"
#include "launcher/launcher_log.h"
#include "launcher/paths.h"

namespace vornw::launcher {
namespace {

// Deflate cannot unpack more than 1032 bytes from one compressed byte (a
// 258-byte match in two bits); a header claiming more lies.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Lowest byte first: 00 04 00 00 reads as 1024. Each byte is widened before its shift, since a top
// byte of 0x80 or more would overflow a signed int.
std::uint32_t header_size(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string above_limit_text(std::uint32_t unpacked_size) {
  return fmt::format("unpacked size {} is above the limit", unpacked_size);
}

// A refusal for size leaves a trace in the log: a server that sends too large
// a file would otherwise fail the update without a word.
Result<std::string> refuse_for_size(const _tstringA& path, std::string text) {
  // Logs before the text is moved into the result; the other order would log a moved-from string.
  LogPrintf("Refused compressed update file %s: %s", path.c_str(), text.c_str());
  return fail(std::move(text));
}

}  // namespace

std::uint32_t MaxUnpackedUpdateFileSize() {
  const auto raw = env_text("VORNW_LAUNCHER_UNPACK_LIMIT_BYTES");
  if (!raw) return kMaxUnpackedUpdateFileSize;
  std::uint64_t value = 0;
  for (const char* c = raw->c_str(); *c; ++c) {
    if (*c < '0' || *c > '9') return kMaxUnpackedUpdateFileSize;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // "4294967296" gives the default, "4294967295" is taken.
    if (value > 0xFFFFFFFFull) return kMaxUnpackedUpdateFileSize;
  }
  return static_cast<std::uint32_t>(value);
}

bool IsCompressedName(std::string_view name) { return name.find(".gz") != std::string_view::npos; }

// Cuts at the first ".gz", so "case.dll.gz" gives "case.dll"; a name without one comes back whole.
std::string PlainName(std::string_view name) { return std::string(name.substr(0, name.find(".gz"))); }

Result<std::string> UnpackUpdateData(const unsigned char* data, std::size_t length, std::uint32_t unpacked_size) {
  if (unpacked_size > MaxUnpackedUpdateFileSize()) return fail(above_limit_text(unpacked_size));
  // Refuses an impossible size before memory is set aside for it: 10 compressed bytes allow at
  // most 10 * 1032 + 1032 = 11352.
  if (unpacked_size > static_cast<std::uint64_t>(length) * kMaxDeflateRatio + kMaxDeflateRatio) {
    return fail(fmt::format("unpacked size {} cannot come from {} compressed bytes", unpacked_size, length));
  }
  // One spare byte tells a stream that goes on past the stated size from one
  // that ends right there.
  std::string out;
  int rc = Z_OK;
  uLongf out_length = 0;
  try {
    // Widened before adding one, as 0xFFFFFFFF + 1 would wrap to 0 in 32 bits. The callback must
    // return the number of bytes really written, which uncompress2 leaves in out_length.
    out.resize_and_overwrite(std::size_t{unpacked_size} + 1, [&](char* buffer, std::size_t capacity) {
      out_length = static_cast<uLongf>(capacity);
      uLong in_length = static_cast<uLong>(length);
      rc = ::uncompress2(reinterpret_cast<Bytef*>(buffer), &out_length, data, &in_length);
      return static_cast<std::size_t>(out_length);
    });
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("out of memory for {} unpacked bytes", unpacked_size));
  } catch (const std::length_error&) {
    return fail(fmt::format("out of memory for {} unpacked bytes", unpacked_size));
  }
  // Comes before the rc check: a stream of 8 bytes with a stated size of 5 fills all 6 bytes of
  // the buffer and ends in a zlib error, which would otherwise be reported as damage.
  if (out_length > unpacked_size) return fail(fmt::format("stream unpacks to more than {} bytes", unpacked_size));
  if (rc != Z_OK) return fail(fmt::format("damaged zlib stream (zlib error {})", rc));
  if (out_length != unpacked_size) {
    return fail(fmt::format("stream unpacks to {} bytes instead of {}", static_cast<unsigned long>(out_length), unpacked_size));
  }
  return out;
}

// Gives the size as the header states it, checked against neither the limit nor the stream.
std::optional<std::uint32_t> PackedHeaderSize(std::string_view file_bytes) {
  if (file_bytes.size() < 4) return std::nullopt;
  return header_size(reinterpret_cast<const unsigned char*>(file_bytes.data()));
}

Result<std::string> UnpackUpdateFile(std::string_view file_bytes) {
  if (file_bytes.size() < 4) return fail("compressed file shorter than its 4-byte header");
  const auto* bytes = reinterpret_cast<const unsigned char*>(file_bytes.data());
  return UnpackUpdateData(bytes + 4, file_bytes.size() - 4, header_size(bytes));
}

Result<std::string> ReadUpdateFile(const _tstringA& path) {
  auto read_error = [&](int err) { return fail(fmt::format("cannot read {}: {}", path.c_str(), sys_error_text(err))); };
  struct stat st {};
  auto file = platform::open_regular_file(NativePath(path), O_RDONLY, 0, &st);
  if (!file) {
    if (file.error().not_regular()) {
      return fail(fmt::format("cannot read {}: {}", path.c_str(), platform::kNotRegularFileText));
    }
    return read_error(file.error().error);
  }
  std::string bytes;
  const std::uint32_t limit = MaxUnpackedUpdateFileSize();
  if (st.st_size > 0) {
    // A stream of the largest allowed content is never much longer than that content.
    if (static_cast<std::uint64_t>(st.st_size) > limit + (std::uint64_t{1} << 20)) {
      return refuse_for_size(
          path, fmt::format("compressed file of {} bytes is above the limit", static_cast<long long>(st.st_size)));
    }
    // Only saves reallocations; the loop below reads to the end of the file, whatever size was
    // reported.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file->get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno);
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  // UnpackUpdateData would refuse this size too, but without the log line.
  if (bytes.size() >= 4 && header_size(reinterpret_cast<const unsigned char*>(bytes.data())) > limit) {
    return refuse_for_size(path, above_limit_text(header_size(reinterpret_cast<const unsigned char*>(bytes.data()))));
  }
  return UnpackUpdateFile(bytes);
}

}  // namespace vornw::launcher
