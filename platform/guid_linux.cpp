/*
 * Draws random bytes from the kernel and shapes 16 of them into a GUID, or prints one as text.
 * try_random_bytes asks getrandom first and leaves whatever is still unfilled to urandom_bytes.
 * new_guid hands a failure on to its caller, while random_bytes ends the process.
 */
#include "platform/guid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

namespace vornw::platform {
namespace {

// Fills out[0, size) from /dev/urandom; the error number otherwise.
int urandom_bytes(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so EIO stands in; a 0 here would report a partly filled buffer
      // as full.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return err;
}

}  // namespace

std::expected<void, int> try_random_bytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return {};
  // Bytes already drawn are kept: with 10 of 16 done, only the last 6 come from the device.
  if (const int err = urandom_bytes(out + done, size - done); err != 0) return std::unexpected(err);
  return {};
}

void random_bytes(void* buffer, std::size_t size) {
  if (try_random_bytes(buffer, size)) return;
  // No source of randomness at all: continuing with predictable values would
  // be worse than stopping.
  std::abort();
}

std::expected<Guid, int> new_guid() {
  unsigned char b[16];
  if (auto filled = try_random_bytes(b, sizeof b); !filled) return std::unexpected(filled.error());
  Guid g;
  // The first byte drawn is the highest, so 12 34 56 78 gives 0x12345678 and prints in that order.
  g.data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  // Twelve random bits stay: 0xABCD becomes 0x4BCD.
  g.data3 = static_cast<std::uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);  // version 4
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  // Six random bits stay: 0xFF becomes 0xBF, and the result lies between 0x80 and 0xBF.
  g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

std::string guid_to_string(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

}  // namespace vornw::platform
