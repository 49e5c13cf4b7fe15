#pragma once
// The program's icon resource (a Windows icon file compiled into the program,
// 32-bit images): the main window's large and small icons and the
// application's default window icon.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "framework/app.h"

namespace vornw::shell {

// The images of an icon file, in file order. Error: "无效的图标文件: {reason}"
// (only 32-bit uncompressed images are read; other images are skipped).
Result<std::vector<framework::Icon>> read_icon_file(std::span<const std::uint8_t> bytes);

// The program's icon image of exactly `size` pixels square. Error: the
// reading's text, or "图标资源缺少 {size}x{size} 图像".
Result<framework::Icon> product_icon(int size);

}  // namespace vornw::shell
