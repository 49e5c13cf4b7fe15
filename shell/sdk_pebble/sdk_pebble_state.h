#pragma once
// The partner portal SDK's process-wide state, as the game launch sees it:
// the status snapshot (its socket port goes into the launch arguments) and
// the two hooks around a game start.
#include <cstdint>

#include "shell/records/reply_records.h"

namespace vornw::shell {

// A snapshot of the SDK's state taken under its lock.
SdkPebbleStatus sdk_pebble_status();

// Forgets the game side of the session before a new game starts.
void sdk_pebble_reset_game_session();

// Records the running game's process id and hands it to the SDK library.
void sdk_pebble_register_game_process(std::uint32_t pid);

}  // namespace vornw::shell
