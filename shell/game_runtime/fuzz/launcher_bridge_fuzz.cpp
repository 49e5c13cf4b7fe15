// Fuzz target of the launcher bridge's messages as the launcher and the game
// updater send them: the input is what a peer sends to one of the bridge's
// windows (the first byte chooses the main bridge window or the core window
// and whether the first request carries that window's handle), read by the
// message windows' transport and handed to the bridge's own window
// procedure, whose decoded events are then taken as the runtime takes them.
// A message that closes a window ends the bridge; the next input opens it
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/message_window.h"
#include "shell/game_runtime/launcher_bridge.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/window_peer.h"

namespace shell = vornw::shell;

namespace {

// Kept for the whole process (never destroyed at exit, when its thread still
// runs).
std::optional<shell::LauncherBridgeHandle>& bridge = *new std::optional<shell::LauncherBridgeHandle>;

shell::LauncherBridgeHandle& open_bridge() {
  if (bridge && (!vornw::platform::is_window(bridge->core_window) || !vornw::platform::is_window(bridge->main_window))) {
    shell::stop_launcher_bridge(std::move(*bridge));
    bridge.reset();
  }
  if (!bridge) {
    auto opened = shell::start_launcher_bridge(shell::RuntimeTimings{});
    if (!opened) std::abort();
    bridge.emplace(std::move(*opened));
  }
  return *bridge;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XDG_RUNTIME_DIR", vornw::fuzz::scratch_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& handle = open_bridge();
  const auto window = data[0] & 1 ? handle.core_window : handle.main_window;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)vornw::fuzz::send_to_window(vornw::fuzz::window_socket(window),
                                    data[0] & 2 ? std::string(bytes) : vornw::fuzz::addressed_to(window, bytes));
  while (shell::try_receive_bridge_event(handle)) {
  }
  return 0;
}
