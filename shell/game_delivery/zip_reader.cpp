/*
 * Reads a ZIP package in two stages. First read_zip_directory finds the end record in the file's
 * tail, follows it to the central directory and turns that into a list of entries. Then, for one
 * entry, zip_entry_data_offset locates the data, and ZipEntryReader::read streams it from that
 * offset to a sink while counting and checksumming it. The file is read with pread at explicit
 * offsets, so the descriptor's own position plays no part. One bad record fails the whole
 * directory; a partial list is not returned.
 */
#include "shell/game_delivery/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/little_endian.h"
#include "base/result.h"
#include "base/utf.h"
#include "platform/code_page.h"
#include "platform/no_follow.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// The end record has 22 bytes and its comment length is a 16-bit number, so the record starts at
// most 22 + 65535 = 65557 bytes before the end of the file. 66000 covers that.
constexpr std::uint64_t kTailWindow = 66000;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kInflateInput = 32768;

std::string errno_text() { return sys_error_text(errno); }

std::unexpected<ZipFailure> damaged(std::string text) {
  return std::unexpected(ZipFailure{ZipFailureKind::damaged, std::move(text)});
}
std::unexpected<ZipFailure> unreadable(std::string text) {
  return std::unexpected(ZipFailure{ZipFailureKind::unreadable, std::move(text)});
}

// Reads exactly n bytes at the offset. Error: the system's text, or the
// end-of-file text for a short read.
Status read_at(int fd, std::uint64_t offset, void* buffer, std::size_t n) {
  // pread may return fewer bytes than asked, so the loop asks for the rest at the advanced offset.
  // An interrupted call is simply repeated, as nothing was counted for it.
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (got == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// A seek that the position must allow (offsets beyond off_t fail like a seek would).
Status check_seek(std::uint64_t offset) {
  // off_t is signed, so a larger value would turn negative in the cast before pread.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(sys_error_text(EINVAL));
  return {};
}

// The flag is bit 0x0800 of the entry's flags: set, the bytes are taken as UTF-8; clear, they go
// through the platform's ANSI conversion.
std::string decode_name(std::string_view bytes, bool utf8_flag) {
  if (bytes.empty()) return {};
  if (utf8_flag) return sanitize_utf8(bytes);
  return platform::ansi_to_utf8(bytes);
}

}  // namespace

// The result has at least one part: an empty path gives one empty part, and "a/b/" gives "a", "b"
// and "".
std::vector<std::string> split_entry_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::optional<std::string> normalize_entry_name(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The backslashes are already slashes here, so a name such as "\\server\x" is caught by the
  // leading-slash test too.
  if (text.starts_with('/') || text.find(':') != std::string::npos || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  bool any = false;
  for (const auto& part : split_entry_path(text)) {
    if (part.empty() || part == ".") continue;
    // Refused rather than resolved: even "a/../b", which would stay inside the target, gives no
    // name.
    if (part == "..") return std::nullopt;
    if (any) out += '/';
    out += part;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Works from the tail towards the directory, checking each record before its numbers are used.
// Failing to open or stat the package is unreadable; every later failure, a failed read included,
// counts as damaged.
ZipResult<std::vector<ZipEntry>> read_zip_directory(const fs::path& package) {
  UniqueFd file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return unreadable(fmt::format("打开安装包失败 {}: {}", package.string(), errno_text()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return unreadable(fmt::format("读取安装包元信息失败 {}: {}", package.string(), errno_text()));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t window = std::min(size, kTailWindow);
  if (window < 22) return damaged("安装包不是有效 ZIP：文件过小。");
  std::vector<unsigned char> tail(window);
  if (auto read = read_at(file.get(), size - window, tail.data(), window); !read) {
    return damaged(fmt::format("读取 ZIP 末尾目录失败: {}", read.error()));
  }
  std::optional<std::uint64_t> end_pos;
  // Searches backwards from the last place where 22 bytes still fit. The signature alone is not
  // enough, since it may also occur inside the comment or the data: the record's comment must end
  // exactly at the end of the file. So a single byte appended to the package makes it invalid.
  for (std::uint64_t pos = window - 22 + 1; pos-- > 0;) {
    if (le32(&tail[pos]) != kEndSignature) continue;
    if (pos + 22 + le16(&tail[pos + 20]) == window) {
      end_pos = pos;
      break;
    }
  }
  if (!end_pos) return damaged("安装包不是有效 ZIP：未找到中央目录结束记录。");
  const unsigned char* end = &tail[*end_pos];
  std::uint64_t count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);
  // A field filled with ones means that the real value did not fit and stands in the ZIP64 end
  // record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // Turns the position in the window into one in the file. With a size of 100000 and the record
    // at 65978 in the window, that is 100000 - 66000 + 65978 = 99978. The 20-byte locator must end
    // right there.
    const std::uint64_t record_at = size - window + *end_pos;
    if (record_at < 20) return damaged("ZIP64 定位记录缺失。");
    unsigned char locator[20];
    if (auto read = read_at(file.get(), record_at - 20, locator, sizeof locator); !read) {
      return damaged(fmt::format("读取 ZIP64 目录定位器失败: {}", read.error()));
    }
    if (le32(locator) != kLocatorSignature) return damaged("ZIP64 定位记录无效。");
    const std::uint64_t end64_at = le64(locator + 8);
    if (auto seek = check_seek(end64_at); !seek) {
      return damaged(fmt::format("定位 ZIP64 中央目录结束记录失败: {}", seek.error()));
    }
    unsigned char end64[56];
    if (auto read = read_at(file.get(), end64_at, end64, sizeof end64); !read) {
      return damaged(fmt::format("读取 ZIP64 中央目录结束记录失败: {}", read.error()));
    }
    if (le32(end64) != kEnd64Signature) return damaged("ZIP64 中央目录结束记录无效。");
    // All three values are replaced, even if just one of the plain fields was filled with ones.
    count = le64(end64 + 32);
    cd_size = le64(end64 + 40);
    cd_offset = le64(end64 + 48);
  }
  if (auto seek = check_seek(cd_offset); !seek) return damaged(fmt::format("定位 ZIP 中央目录失败: {}", seek.error()));
  // Only the ZIP64 record can bring numbers beyond these two limits, as the plain fields have 16
  // or 32 bits.
  if (cd_size > 0xFFFFFFFFull) return damaged("ZIP 中央目录过大，当前平台无法读取。");
  if (count > 0xFFFFFFFFull) return damaged("ZIP 中央目录条目过多，当前平台无法读取。");
  // The directory must lie inside the package before any memory is taken for it.
  if (cd_offset > size || cd_size > size - cd_offset) {
    // The offset is compared first so that size - cd_offset cannot wrap below zero. Adding offset
    // and size instead could overflow with ZIP64 values and pass the check.
    return damaged("读取 ZIP 中央目录失败: unexpected end of file");
  }
  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (auto read = read_at(file.get(), cd_offset, cd.data(), cd.size()); !read) {
    return damaged(fmt::format("读取 ZIP 中央目录失败: {}", read.error()));
  }
  std::vector<ZipEntry> entries;
  std::size_t pos = 0;
  // pos never passes cd.size(), because each record's full length is checked before it is skipped,
  // so the subtraction cannot wrap. The loop ends at the declared count or when no fixed 46-byte
  // part fits any more.
  while (cd.size() - pos >= 46 && entries.size() < count) {
    const unsigned char* r = &cd[pos];
    if (le32(r) != kCentralSignature) return damaged(fmt::format("ZIP 中央目录损坏，偏移 {}。", pos));
    const std::uint16_t made_by = le16(r + 4);
    const std::uint16_t flags = le16(r + 8);
    const std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
    // Must come before the name and extra bytes are touched. The sum is at most 46 + 3 * 65535 =
    // 196651, so it cannot overflow.
    if (46 + name_len + extra_len + comment_len > cd.size() - pos) return damaged("ZIP 中央目录条目长度异常。");
    ZipEntry entry;
    entry.method = le16(r + 10);
    entry.crc32 = le32(r + 16);
    entry.compressed_size = le32(r + 20);
    entry.uncompressed_size = le32(r + 24);
    entry.local_header_offset = le32(r + 42);
    const std::uint32_t external = le32(r + 38);
    // The high byte 3 marks an entry made on Unix, whose mode sits in the upper half of the
    // external attributes: 0x81A40000 gives 0x81A4, a regular file with mode 0644. For other
    // makers unix_mode stays empty.
    if ((made_by >> 8) == 3) entry.unix_mode = external >> 16;
    const bool need_u = entry.uncompressed_size == 0xFFFFFFFF, need_c = entry.compressed_size == 0xFFFFFFFF,
               need_o = entry.local_header_offset == 0xFFFFFFFF;
    if (need_u || need_c || need_o) {
      const unsigned char* extra = r + 46 + name_len;
      std::size_t at = 0;
      // The extra area is a chain of fields, each with a 4-byte head (id and length) and its data.
      // Unknown ids are skipped by their length.
      while (at + 4 <= extra_len) {
        const std::uint16_t id = le16(extra + at), len = le16(extra + at + 2);
        if (at + 4 + len > extra_len) return damaged("ZIP64 扩展字段长度异常。");
        if (id == 0x0001) {
          const unsigned char* v = extra + at + 4;
          std::size_t used = 0;
          // The ZIP64 field holds values just for the header fields that were filled with ones,
          // packed in a fixed order: uncompressed size, compressed size, offset. If only the
          // offset is needed, it is therefore the first 8 bytes. Changing the order of the three
          // calls below would mix the values up.
          auto take = [&](std::uint64_t& field, const char* missing) -> ZipResult<void> {
            if (used + 8 > len) return damaged(missing);
            field = le64(v + used);
            used += 8;
            return {};
          };
          if (need_u) {
            if (auto t = take(entry.uncompressed_size, "ZIP64 扩展字段缺少未压缩大小。"); !t) return std::unexpected(t.error());
          }
          if (need_c) {
            if (auto t = take(entry.compressed_size, "ZIP64 扩展字段缺少压缩大小。"); !t) return std::unexpected(t.error());
          }
          if (need_o) {
            if (auto t = take(entry.local_header_offset, "ZIP64 扩展字段缺少本地头偏移。"); !t) return std::unexpected(t.error());
          }
          break;
        }
        at += 4 + len;
      }
    }
    const std::string decoded =
        decode_name(std::string_view(reinterpret_cast<const char*>(r + 46), name_len), flags & 0x0800);
    auto normalised = normalize_entry_name(decoded);
    // The file type bits are compared as a whole through S_IFMT. A symbolic link is refused
    // whatever its name, with the same text as an unsafe path.
    const bool is_link = entry.unix_mode && (*entry.unix_mode & S_IFMT) == S_IFLNK;
    if (!normalised || is_link) return damaged(fmt::format("ZIP 条目路径不安全：{}", decoded));
    entry.path = *normalised;
    // Asked of the decoded name, because normalising has dropped the trailing slash that marks a
    // folder.
    entry.directory = decoded.ends_with('/') || decoded.ends_with('\\');
    entries.push_back(std::move(entry));
    pos += 46 + name_len + extra_len + comment_len;
  }
  // The loop stops at count, so a difference here means too few records in the directory.
  if (entries.size() != count) {
    return damaged(fmt::format("ZIP 中央目录条目数量不匹配，expected={}, actual={}", count, entries.size()));
  }
  return entries;
}

ZipResult<std::uint64_t> zip_entry_data_offset(int package, const ZipEntry& entry) {
  unsigned char local[30];
  if (auto seek = check_seek(entry.local_header_offset); !seek) {
    return damaged(fmt::format("定位 ZIP 本地头失败 {}: {}", entry.path, seek.error()));
  }
  if (auto read = read_at(package, entry.local_header_offset, local, sizeof local); !read) {
    return damaged(fmt::format("读取 ZIP 本地头失败 {}: {}", entry.path, read.error()));
  }
  if (le32(local) != kLocalSignature) return damaged(fmt::format("ZIP 本地头签名无效：{}", entry.path));
  // The local header's own name and extra lengths count, as they may differ from those in the
  // directory. A header at 0 with a 5-byte name and 4 extra bytes puts the data at 30 + 5 + 4 =
  // 39.
  const std::uint64_t data_at = entry.local_header_offset + 30 + le16(local + 26) + le16(local + 28);
  if (auto seek = check_seek(data_at); !seek) {
    return damaged(fmt::format("定位 ZIP 条目数据失败 {}: {}", entry.path, seek.error()));
  }
  return data_at;
}

ZipEntryReader::ZipEntryReader(int package) : package_(package), chunk_(kChunk), input_(kInflateInput) {}

namespace {

// What the sink was given of one entry: every byte the entry produced is
// counted (also past the declared size), the CRC covers what was passed on.
struct Meter {
  const ZipDataSink& sink;
  std::uint64_t limit;  // the declared size: nothing past it reaches the sink
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;

  ZipResult<void> put(const unsigned char* data, std::size_t n) {
    // Once the limit is reached, limit - produced would wrap, hence the first test. With a limit
    // of 10 and a first piece of 1048576 bytes, 10 are kept, and later pieces keep none but are
    // still counted.
    const std::size_t keep =
        produced >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - produced));
    produced += n;
    if (keep == 0) return {};
    crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(keep)));
    if (auto taken = sink(data, keep); !taken) {
      return std::unexpected(
          ZipFailure{ZipFailureKind::sink, fmt::format("写入解压文件失败: {}", sys_error_text(taken.error())), taken.error()});
    }
    return {};
  }
};

std::unexpected<ZipFailure> read_failure() { return unreadable(fmt::format("读取 ZIP 数据失败: {}", errno_text())); }

}  // namespace

// Both branches feed the same Meter, so the limit, the count and the CRC work alike for stored and
// deflated data. The sink has already received bytes when the final checks fail, so its caller
// must not treat them as good before this returns success.
ZipResult<void> ZipEntryReader::read(const ZipEntry& entry, std::uint64_t offset, const ZipDataSink& sink) {
  Meter out{sink, entry.uncompressed_size};
  std::uint64_t left = entry.compressed_size;
  if (entry.method == 0) {
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_.size()));
      const ssize_t got = ::pread(package_, chunk_.data(), n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return read_failure();
      }
      if (got == 0) break;  // the source is exhausted
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      if (auto put = out.put(chunk_.data(), static_cast<std::size_t>(got)); !put) return put;
    }
  } else {
    z_stream stream{};
    // Negative window bits select raw DEFLATE without a zlib header or trailer, which is how ZIP
    // holds it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
      return std::unexpected(ZipFailure{ZipFailureKind::resource, fmt::format("读取 ZIP 数据失败: {}", "zlib init")});
    }
    // Decoding goes on past the declared size (nothing more is passed on), so
    // a size that lies is reported with the bytes the entry really holds.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    bool ended = false;
    while (!ended) {
      // New input is read only when the decoder has used up the last piece, because next_in points
      // into the very buffer that the read overwrites.
      if (stream.avail_in == 0) {
        if (left == 0) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, input_.size()));
        const ssize_t got = ::pread(package_, input_.data(), n, static_cast<off_t>(offset));
        if (got < 0) {
          if (errno == EINTR) continue;
          return read_failure();
        }
        if (got == 0) break;
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
        stream.next_in = input_.data();
        stream.avail_in = static_cast<uInt>(got);
      }
      stream.next_out = chunk_.data();
      // The whole chunk is offered again in each round, so its size less avail_out is what this
      // round produced.
      stream.avail_out = static_cast<uInt>(chunk_.size());
      const int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return damaged(fmt::format("读取 ZIP 数据失败: {}", stream.msg ? stream.msg : "invalid deflate stream"));
      }
      const std::size_t produced = chunk_.size() - stream.avail_out;
      if (produced > 0) {
        if (auto put = out.put(chunk_.data(), produced); !put) return put;
      } else if (rc == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
        break;
      }
    }
  }
  // A source that ends early leaves the loops above without an error and is caught here, for
  // example with 5 bytes where 10 were declared.
  if (out.produced != entry.uncompressed_size) {
    return damaged(fmt::format("ZIP 条目解压大小不匹配 {} local={}, expected={}", entry.path, out.produced,
                               entry.uncompressed_size));
  }
  // The sizes agree at this point, so nothing was cut off and the CRC covers the entire entry.
  if (entry.crc32 != 0 && entry.crc32 != out.crc) {
    return damaged(fmt::format("ZIP 条目 CRC 校验失败 {} local={:08x}, expected={:08x}", entry.path, out.crc,
                               entry.crc32));
  }
  return {};
}

}  // namespace vornw::shell
