// Fuzz target of the launcher bridge's messages: a WM_COPYDATA whose kind is
// the input's first four bytes (little-endian) and whose payload is the rest,
// and the posted message those bytes make.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/message_window.h"
#include "shell/game_runtime/launcher_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t kind = 0;
  if (size > 0) std::memcpy(&kind, data, size < 4 ? size : 4);
  // The payload in a buffer of its own size, so that any read past it is seen.
  const std::vector<std::uint8_t> payload(data + (size < 4 ? size : 4), data + size);
  vornw::platform::CopyDataStruct copy{kind, static_cast<std::uint32_t>(payload.size()),
                                       payload.empty() ? nullptr : payload.data()};
  (void)vornw::shell::decode_copy_data(&copy);
  (void)vornw::shell::decode_ansi_field(payload);
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  if (!payload.empty()) std::memcpy(&wparam, payload.data(), payload.size() < 8 ? payload.size() : 8);
  if (payload.size() > 8) std::memcpy(&lparam, payload.data() + 8, payload.size() < 16 ? payload.size() - 8 : 8);
  (void)vornw::shell::decode_window_message(kind, wparam, lparam);
  return 0;
}
