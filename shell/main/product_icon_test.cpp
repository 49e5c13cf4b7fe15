/*
 * Checks the icon reader on an icon file built byte by byte in memory, then the program's own
 * icon. One test compares the built file's decoded pixels, and another cuts the file short to
 * reach an error. The last test asks for the sizes the program's icon must hold and for one it
 * lacks.
 */
#include "shell/main/product_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace vornw::shell;

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

// A 2 x 2 icon file with one 32-bit image; rows bottom-up, pixels BGRA.
std::vector<std::uint8_t> two_by_two_icon() {
  std::vector<std::uint8_t> image;
  put32(image, 40);
  put32(image, 2);
  put32(image, 4);  // colour and mask rows
  put16(image, 1);
  put16(image, 32);
  for (int i = 0; i < 6; ++i) put32(image, 0);
  // bottom row: blue, green; top row: red, half-transparent white
  for (std::uint8_t v : {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}) image.push_back(v);
  // One mask bit per pixel, each row padded to four bytes: two rows make 8. With the 40-byte
  // header and 16 bytes of pixels the image is 64 bytes.
  for (int i = 0; i < 8; ++i) image.push_back(0);  // mask
  std::vector<std::uint8_t> file;
  put16(file, 0);
  put16(file, 1);
  put16(file, 1);
  file.push_back(2);
  file.push_back(2);
  file.push_back(0);
  file.push_back(0);
  put16(file, 1);
  put16(file, 32);
  put32(file, static_cast<std::uint32_t>(image.size()));
  // The image starts after the 6-byte file header and one 16-byte directory entry.
  put32(file, 22);
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

}  // namespace

TEST(ProductIcon, ReadsTopDownRgba) {
  auto icons = read_icon_file(two_by_two_icon());
  ASSERT_TRUE(icons) << icons.error();
  ASSERT_EQ(icons->size(), 1u);
  const auto& icon = icons->front();
  EXPECT_EQ(icon.width, 2);
  EXPECT_EQ(icon.height, 2);
  EXPECT_EQ(icon.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 255, 255, 128,  // red, white
                                                  0, 0, 255, 255, 0, 255, 0, 255}));    // blue, green
}

TEST(ProductIcon, RefusesBrokenFiles) {
  EXPECT_EQ(read_icon_file(std::vector<std::uint8_t>{1, 2, 3}).error(), "无效的图标文件: not an icon file");
  auto truncated = two_by_two_icon();
  // The file shrinks from 86 bytes to 66, while its entry still claims 64 bytes from offset 22.
  truncated.resize(truncated.size() - 20);
  EXPECT_EQ(read_icon_file(truncated).error(), "无效的图标文件: image outside the file");
}

TEST(ProductIcon, TheProgramIconHasTheWindowSizes) {
  for (int size : {16, 32, 48, 64}) {
    SCOPED_TRACE(size);
    auto icon = product_icon(size);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->rgba.size(), static_cast<std::size_t>(size * size * 4));
    bool opaque = false;
    // Alpha is the fourth byte of each pixel; one full value shows the image is not wholly
    // transparent.
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) opaque = opaque || icon->rgba[i] == 255;
    EXPECT_TRUE(opaque);
  }
  EXPECT_EQ(product_icon(20).error(), "图标资源缺少 20x20 图像");
}
