#include "shell/sdk_pebble/sdk_pebble_state.h"

#include <mutex>

namespace vornw::shell {
namespace {

struct State {
  std::mutex lock;
  SdkPebbleStatus status;
  std::uint32_t game_pid = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

SdkPebbleStatus sdk_pebble_status() {
  std::lock_guard guard(state().lock);
  return state().status;
}

void sdk_pebble_reset_game_session() {
  std::lock_guard guard(state().lock);
  state().game_pid = 0;
}

void sdk_pebble_register_game_process(std::uint32_t pid) {
  std::lock_guard guard(state().lock);
  state().game_pid = pid;
}

}  // namespace vornw::shell
