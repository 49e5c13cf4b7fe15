/*
 * Pins the byte order of the little-endian helpers against hand-written bytes and numbers, then
 * writes values and reads them back. Because both sides are literals, a mistake that reading and
 * writing share would still show.
 */
#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vornw {
namespace {

TEST(LittleEndian, FieldsReadAndWriteLeastSignificantByteFirst) {
  // The second, fourth and last bytes have their top bit set, so a byte widened as a signed value
  // would spoil the expected numbers.
  const unsigned char bytes[8] = {0x01, 0x82, 0x03, 0xf4, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(le16(bytes), 0x8201u);
  EXPECT_EQ(le32(bytes), 0xf4038201u);
  EXPECT_EQ(le64(bytes), 0x88070605f4038201ull);
  EXPECT_EQ(le32(bytes + 4), 0x88070605u);  // unaligned reads
  EXPECT_EQ(le16(bytes + 6), 0x8807u);
  const std::string_view text(reinterpret_cast<const char*>(bytes), sizeof bytes);
  EXPECT_EQ(le16(text, 1), 0x0382u);
  EXPECT_EQ(le32(text, 3), 0x070605f4u);
  EXPECT_EQ(le64(text, 0), 0x88070605f4038201ull);

  struct WriteCase {
    std::uint64_t value;
    unsigned char expected[8];
  };
  const WriteCase cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
      {0xffffffffffffffffull, {255, 255, 255, 255, 255, 255, 255, 255}},
      {0x80ull, {0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    unsigned char out[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0xaa};
    put_le64(out, c.value);
    EXPECT_EQ(std::string(out, out + 8), std::string(c.expected, c.expected + 8));
    EXPECT_EQ(out[8], 0xaa);  // nothing past the field
    EXPECT_EQ(le64(out), c.value);
    unsigned char narrow[5] = {0, 0, 0, 0, 0xaa};
    // The cast keeps the low 32 bits: 0x0102030405060708 becomes 0x05060708, stored as 8, 7, 6, 5,
    // which are the first four bytes of `expected`.
    put_le32(narrow, static_cast<std::uint32_t>(c.value));
    EXPECT_EQ(std::string(narrow, narrow + 4), std::string(c.expected, c.expected + 4));
    EXPECT_EQ(narrow[4], 0xaa);
    EXPECT_EQ(le32(narrow), static_cast<std::uint32_t>(c.value));
  }
}

}  // namespace
}  // namespace vornw
