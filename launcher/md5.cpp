/*
 * Computes MD5 digests of memory and files and compares a file's content with an expected digest
 * text. Update feeds the running state: whole 64-byte blocks go straight to md5_blocks, and a
 * remainder waits in buffer_ for the next call. Final pads through the same Update, reads the
 * digest out of the state and resets, so one calculator serves messages one after another. The
 * file and buffer functions sit on top of it and return no digest for empty input, which
 * VerifyFileMd5 treats as a failure.
 */
#include "launcher/md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/hex.h"
#include "launcher/launcher_log.h"
#include "launcher/paths.h"
#include "launcher/update_file.h"
#include "platform/no_follow.h"

namespace vornw::launcher {
namespace {

// s has to stay between 1 and 31: a shift by 32 is undefined, and the steps below use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Copies instead of casting because md5_blocks gets the caller's pointer directly, which may have
// any alignment; MD5 reads its words low byte first, hence the swap on big-endian machines.
inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Keeps the compiler from folding the message word and constant into the
// round function's result: the sum that does not depend on b is formed first,
// off the chain of dependent steps.
#define MD5_BARRIER(x) __asm__("" : "+r"(x))

// Each step: a = b + rotl(a + f(b, c, d) + x[k] + t, s).
#define MD5_F(a, b, c, d, k, s, t)            \
  {                                           \
    std::uint32_t u = a + x[k] + t;           \
    MD5_BARRIER(u);                           \
    a = u + (d ^ (b & (c ^ d)));              \
    a = rotl(a, s) + b;                       \
  }
// The round function (b & d) | (c & ~d) is split in two: its halves never have the same bit set,
// so adding them equals the OR, and the half without b can join the early sum.
#define MD5_G(a, b, c, d, k, s, t)            \
  {                                           \
    std::uint32_t u = a + x[k] + t + (c & ~d); \
    MD5_BARRIER(u);                           \
    a = u + (b & d);                          \
    a = rotl(a, s) + b;                       \
  }
#define MD5_H(a, b, c, d, k, s, t)            \
  {                                           \
    std::uint32_t u = a + x[k] + t;           \
    MD5_BARRIER(u);                           \
    a = u + ((c ^ d) ^ b);                    \
    a = rotl(a, s) + b;                       \
  }
#define MD5_I(a, b, c, d, k, s, t)            \
  {                                           \
    std::uint32_t u = a + x[k] + t;           \
    MD5_BARRIER(u);                           \
    a = u + (c ^ (b | ~d));                   \
    a = rotl(a, s) + b;                       \
  }

// Runs the compression over consecutive 64-byte blocks, carrying the state from one to the next;
// with a count of 0 the state comes back unchanged, so Update may call it without a whole block.
void md5_blocks(std::uint32_t state[4], const unsigned char* p, std::size_t blocks) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, p += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // The variables' roles rotate from call to call instead of their values being moved: a, d, c,
    // b are written in turn, and every following step reads the one just written as its b. The
    // order of the 64 steps therefore cannot change.
    MD5_F(a, b, c, d, 0, 7, 0xd76aa478) MD5_F(d, a, b, c, 1, 12, 0xe8c7b756)
    MD5_F(c, d, a, b, 2, 17, 0x242070db) MD5_F(b, c, d, a, 3, 22, 0xc1bdceee)
    MD5_F(a, b, c, d, 4, 7, 0xf57c0faf) MD5_F(d, a, b, c, 5, 12, 0x4787c62a)
    MD5_F(c, d, a, b, 6, 17, 0xa8304613) MD5_F(b, c, d, a, 7, 22, 0xfd469501)
    MD5_F(a, b, c, d, 8, 7, 0x698098d8) MD5_F(d, a, b, c, 9, 12, 0x8b44f7af)
    MD5_F(c, d, a, b, 10, 17, 0xffff5bb1) MD5_F(b, c, d, a, 11, 22, 0x895cd7be)
    MD5_F(a, b, c, d, 12, 7, 0x6b901122) MD5_F(d, a, b, c, 13, 12, 0xfd987193)
    MD5_F(c, d, a, b, 14, 17, 0xa679438e) MD5_F(b, c, d, a, 15, 22, 0x49b40821)

    MD5_G(a, b, c, d, 1, 5, 0xf61e2562) MD5_G(d, a, b, c, 6, 9, 0xc040b340)
    MD5_G(c, d, a, b, 11, 14, 0x265e5a51) MD5_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
    MD5_G(a, b, c, d, 5, 5, 0xd62f105d) MD5_G(d, a, b, c, 10, 9, 0x02441453)
    MD5_G(c, d, a, b, 15, 14, 0xd8a1e681) MD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
    MD5_G(a, b, c, d, 9, 5, 0x21e1cde6) MD5_G(d, a, b, c, 14, 9, 0xc33707d6)
    MD5_G(c, d, a, b, 3, 14, 0xf4d50d87) MD5_G(b, c, d, a, 8, 20, 0x455a14ed)
    MD5_G(a, b, c, d, 13, 5, 0xa9e3e905) MD5_G(d, a, b, c, 2, 9, 0xfcefa3f8)
    MD5_G(c, d, a, b, 7, 14, 0x676f02d9) MD5_G(b, c, d, a, 12, 20, 0x8d2a4c8a)

    MD5_H(a, b, c, d, 5, 4, 0xfffa3942) MD5_H(d, a, b, c, 8, 11, 0x8771f681)
    MD5_H(c, d, a, b, 11, 16, 0x6d9d6122) MD5_H(b, c, d, a, 14, 23, 0xfde5380c)
    MD5_H(a, b, c, d, 1, 4, 0xa4beea44) MD5_H(d, a, b, c, 4, 11, 0x4bdecfa9)
    MD5_H(c, d, a, b, 7, 16, 0xf6bb4b60) MD5_H(b, c, d, a, 10, 23, 0xbebfbc70)
    MD5_H(a, b, c, d, 13, 4, 0x289b7ec6) MD5_H(d, a, b, c, 0, 11, 0xeaa127fa)
    MD5_H(c, d, a, b, 3, 16, 0xd4ef3085) MD5_H(b, c, d, a, 6, 23, 0x04881d05)
    MD5_H(a, b, c, d, 9, 4, 0xd9d4d039) MD5_H(d, a, b, c, 12, 11, 0xe6db99e5)
    MD5_H(c, d, a, b, 15, 16, 0x1fa27cf8) MD5_H(b, c, d, a, 2, 23, 0xc4ac5665)

    MD5_I(a, b, c, d, 0, 6, 0xf4292244) MD5_I(d, a, b, c, 7, 10, 0x432aff97)
    MD5_I(c, d, a, b, 14, 15, 0xab9423a7) MD5_I(b, c, d, a, 5, 21, 0xfc93a039)
    MD5_I(a, b, c, d, 12, 6, 0x655b59c3) MD5_I(d, a, b, c, 3, 10, 0x8f0ccc92)
    MD5_I(c, d, a, b, 10, 15, 0xffeff47d) MD5_I(b, c, d, a, 1, 21, 0x85845dd1)
    MD5_I(a, b, c, d, 8, 6, 0x6fa87e4f) MD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
    MD5_I(c, d, a, b, 6, 15, 0xa3014314) MD5_I(b, c, d, a, 13, 21, 0x4e0811a1)
    MD5_I(a, b, c, d, 4, 6, 0xf7537e82) MD5_I(d, a, b, c, 11, 10, 0xbd3af235)
    MD5_I(c, d, a, b, 2, 15, 0x2ad7d2bb) MD5_I(b, c, d, a, 9, 21, 0xeb86d391)

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_BARRIER

_tstringA hex_of(const Md5Digest& digest) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

CMD5Checksum::CMD5Checksum() { reset(); }

void CMD5Checksum::reset() {
  std::memset(buffer_, 0, sizeof buffer_);
  count_[0] = count_[1] = 0;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
}

void CMD5Checksum::Update(const unsigned char* data, std::size_t length) {
  if (length == 0) return;
  // The bit count also tells how many bytes wait in buffer_, so it is read before the count grows:
  // after 70 bytes it is 560, and 560 >> 3 = 70, & 63 = 6.
  std::size_t used = (count_[0] >> 3) & 0x3F;
  // Adding in 64 bits carries from the low word into the high one; past 2^64 bits the count wraps,
  // as MD5 defines it.
  std::uint64_t bits = (static_cast<std::uint64_t>(count_[1]) << 32 | count_[0]) + (static_cast<std::uint64_t>(length) << 3);
  count_[0] = static_cast<std::uint32_t>(bits);
  count_[1] = static_cast<std::uint32_t>(bits >> 32);
  if (used != 0) {
    std::size_t take = 64 - used;
    // Strictly less: with 60 bytes waiting, 4 more complete the block and must be hashed now,
    // since a full buffer would read as used = 0 next time.
    if (length < take) {
      std::memcpy(buffer_ + used, data, length);
      return;
    }
    std::memcpy(buffer_ + used, data, take);
    md5_blocks(state_, buffer_, 1);
    data += take;
    length -= take;
  }
  md5_blocks(state_, data, length / 64);
  data += length & ~std::size_t{63};
  length &= 63;
  if (length != 0) std::memcpy(buffer_, data, length);
}

Md5Digest CMD5Checksum::Final() {
  // The length is saved before padding, because Update counts the padding bytes too.
  unsigned char length_bytes[8];
  for (int i = 0; i < 4; ++i) {
    length_bytes[i] = static_cast<unsigned char>(count_[0] >> (8 * i));
    length_bytes[4 + i] = static_cast<unsigned char>(count_[1] >> (8 * i));
  }
  std::size_t used = (count_[0] >> 3) & 0x3F;
  static const unsigned char kPadding[64] = {0x80};
  // Pads to 56 bytes modulo 64 with at least one byte: 3 waiting bytes get 53, but 56 get 64,
  // running into another block. The 8 length bytes then complete the last block, leaving nothing
  // in buffer_ when the state is read.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(length_bytes, 8);
  Md5Digest digest;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (8 * j));
  }
  reset();
  return digest;
}

_tstringA CMD5Checksum::GetMD5(const unsigned char* data, std::size_t length) {
  CMD5Checksum md5;
  // A null pointer gives the digest of the empty message here, whereas Md5OfBuffer gives none.
  if (data != nullptr) md5.Update(data, length);
  return hex_of(md5.Final());
}

std::optional<Md5Digest> Md5OfFile(const _tstringA& path) {
  // No link is followed and nothing waits on a FIFO: only a regular file has a digest.
  auto file = platform::open_regular_file(NativePath(path), O_RDONLY);
  if (!file) return std::nullopt;
  const int fd = file->get();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Read in blocks that stay in the processor's cache: faster here than a
  // mapping (no page faults), constant memory, and safe when the file shrinks.
  std::vector<unsigned char> block(256 * 1024);
  CMD5Checksum md5;
  std::uint64_t total = 0;
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    // An error midway drops what was hashed so far, so the digest of a partial read is never
    // returned.
    if (n < 0) failed = true;
    if (n <= 0) break;
    md5.Update(block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (failed || total == 0) return std::nullopt;
  return md5.Final();
}

std::optional<Md5Digest> Md5OfBuffer(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) return std::nullopt;
  CMD5Checksum md5;
  md5.Update(static_cast<const unsigned char*>(data), length);
  return md5.Final();
}

_tstringA Md5ToHex(const std::optional<Md5Digest>& digest) {
  if (!digest) return {};
  return hex_of(*digest);
}

bool VerifyFileMd5(_tstringA path, _tstringA expected) {
  struct stat st;
  // A missing path leaves here, before the log line at the end.
  if (::stat(NativePath(path).c_str(), &st) != 0) return false;
  std::optional<Md5Digest> digest;
  if (IsCompressedName(path)) {
    auto unpacked = ReadUpdateFile(path);
    if (!unpacked) return false;
    digest = Md5OfBuffer(unpacked->data(), unpacked->size());
  } else {
    digest = Md5OfFile(path);
  }
  // A file without a digest (empty, unreadable) never passes, not even an empty expected text.
  if (digest && Md5ToHex(digest).compare(expected) == 0) return true;
  LogPrintf("Failed to verify MD5 value of %s\n", path.c_str());
  return false;
}

}  // namespace vornw::launcher
