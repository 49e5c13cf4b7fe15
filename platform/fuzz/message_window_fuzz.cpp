// Fuzz target of the message windows' transport: the input is what a peer
// sends to a window's socket (requests with their headers, copy data and
// bytes, one after another on a kept connection), read and served by the
// window's own thread as any sender's; the window's procedure reads every
// copy data's bytes, so that a size the transport let through unchecked is
// seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/message_window.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/window_peer.h"

namespace platform = vornw::platform;

namespace {

platform::WindowHandle window = 0;
std::string socket_path;

std::int64_t procedure(platform::WindowHandle, std::uint32_t message, std::uint64_t, std::int64_t lparam) {
  if (message != platform::WM_COPYDATA || lparam == 0) return 0;
  const auto* copy = reinterpret_cast<const platform::CopyDataStruct*>(lparam);
  if (copy->lp_data == nullptr) return 0;
  const auto* bytes = static_cast<const unsigned char*>(copy->lp_data);
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < copy->cb_data; ++i) sum += bytes[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XDG_RUNTIME_DIR", vornw::fuzz::scratch_dir().c_str(), 1);
  if (!platform::register_window_class("VornwFuzzWindow", procedure)) std::abort();
  std::promise<platform::WindowHandle> made;
  auto handle = made.get_future();
  std::thread([&made] {
    auto window = platform::create_window("VornwFuzzWindow", "fuzz");
    made.set_value(window ? *window : 0);
    platform::Msg msg;
    // A posted WM_QUIT ends one loop; the window keeps being served.
    for (;;) {
      while (platform::get_message(msg) > 0) platform::dispatch_message(msg);
    }
  }).detach();
  window = handle.get();
  if (window == 0) std::abort();
  socket_path = vornw::fuzz::window_socket(window);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says whether the first request goes to the window (its
  // handle written in) or as it came.
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!vornw::fuzz::send_to_window(socket_path, data[0] & 1 ? vornw::fuzz::addressed_to(window, bytes) : std::string(bytes)))
    std::abort();
  return 0;
}
