#pragma once
// The sending side of a message window's socket for the fuzz targets: the
// socket of a window of this process, and one connection that sends the
// input's bytes, ends its writing and reads the answers until the window
// closes it or is silent for 100 ms (a kept connection waits for more).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/message_window.h"
#include "platform/named_objects.h"
#include "testkit/fuzz/fuzz_support.h"

namespace vornw::fuzz {

// Where a window of this process listens (the runtime folder's windows/).
inline std::string window_socket(platform::WindowHandle window) {
  auto dir = platform::runtime_dir();
  if (!dir) std::abort();
  return (*dir / "windows" / fmt::format("{:08x}.sock", window)).string();
}

// False when the window's socket takes no connection (the window is gone).
inline bool send_to_window(const std::string& socket_path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  char buffer[256];
  while (readable(fd, 100) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  return true;
}

// The bytes of a request with the window's handle written into its header
// (little-endian, at offset 8), so that inputs reach the window at once.
inline std::string addressed_to(platform::WindowHandle window, std::string_view bytes) {
  std::string out(bytes);
  for (std::size_t i = 0; i < 4 && 8 + i < out.size(); ++i)
    out[8 + i] = static_cast<char>((static_cast<std::uint64_t>(window) >> (8 * i)) & 0xff);
  return out;
}

}  // namespace vornw::fuzz
