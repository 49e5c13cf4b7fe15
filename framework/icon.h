#pragma once
// An image handed to the framework for window and tray icons.
#include <cstdint>
#include <vector>

namespace vornw::framework {

// An image in RGBA bytes, row after row.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  // True when the size is positive and the bytes fill it exactly.
  bool well_formed() const {
    return width > 0 && height > 0 && rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

}  // namespace vornw::framework
