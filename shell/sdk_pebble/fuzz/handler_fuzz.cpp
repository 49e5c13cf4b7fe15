// Fuzz target of the partner socket's handling of a game connection's bytes
// after its framing: the bytes are cut into messages as the connection's
// reader cuts them, and each message is decoded, parsed and dispatched by the
// reader's own handler (payments find no library, real-name requests go to a
// closed port of a private loopback, answers to a socket nobody reads but a
// drain), with one connection's state kept across inputs.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/sdk_pebble/sdk_pebble_socket.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "testkit/fuzz/fuzz_support.h"

namespace {

using namespace vornw::shell;

// The host of the shell's module: its settings, its events and its log lines
// taken and dropped (the lines are still built).
class QuietHost final : public SdkPebbleHost, public EventSink {
 public:
  SdkPebbleSettings settings() const override {
    SdkPebbleSettings s;
    s.realname_base_url = "http://127.0.0.1:1/pebble";
    s.realname_connect_timeout_ms = 200;
    s.realname_timeout_ms = 400;
    return s;
  }
  EventSink& events() override { return *this; }
  vornw::Status send(std::string_view, EventTarget, std::string) override { return {}; }
  void log(std::string_view, std::string_view, nlohmann::json details) override { (void)details.dump(); }
};

GameConnection* connection = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::enter_private_network();
  sdk_pebble_bind_host(std::make_shared<QuietHost>());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  // What the shell writes to the game is read and dropped, so no answer waits.
  std::thread([fd = pair[1]] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }).detach();
  connection = new GameConnection(std::make_shared<GameWriter>(pair[0]));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PebbleMessageFramer framer;
  auto fed = framer.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& message : fed.messages) sdk_pebble_handle_game_message(message, *connection);
  return 0;
}
