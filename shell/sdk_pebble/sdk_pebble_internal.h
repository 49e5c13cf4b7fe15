#pragma once
// The state record and the helpers the SDK's files share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/breakable_lock.h"
#include "platform/top_level_windows.h"
#include "shell/command_set/events.h"
#include "shell/sdk_pebble/sdk_pebble_library.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell {

class GameWriter;

inline constexpr const char* kPebbleLockBroken = "Pebble SDK 状态锁损坏";

struct SdkPebbleState {
  std::string app_key;
  // The key of the last InitPebbleSDK call when it returned 1.
  std::optional<std::string> initialized_key;
  std::string login_text;
  std::optional<std::string> dll_path;
  std::optional<SdkPebbleLibrary> library;
  std::shared_ptr<GameWriter> game_stream;
  std::uint32_t game_pid = 0;
  // The process the launch registered (a payment's pid does not change it):
  // the game socket serves only connections of its process tree.
  std::uint32_t registered_game_pid = 0;
  // A partner launch reset the session and has not registered its process yet.
  bool launch_pending = false;
  platform::WindowHandle pay_dialog_window = 0;
  std::uint16_t port = 0;
  bool initialized = false;
  bool login_requested = false;
  bool payment_in_progress = false;
};

struct StateCell {
  BreakableLock lock{kPebbleLockBroken};
  SdkPebbleState data;
};

// The one state of the process, created on first use, never freed.
StateCell& pebble_state();

// A log line of the SDK (info); skipped while no host is kept.
void pebble_log(std::string_view category, std::string_view message, nlohmann::json details = nlohmann::json::object());
// Where the SDK's events go: the kept host's sink, or one that drops them
// while no host is kept.
EventSink& pebble_events();
bool pebble_host_bound();

// A JSON integer as a 64-bit signed value; a fraction, another type or a
// value of 2^63 or more gives none.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);

// The member as a string; missing or of another type gives the empty text.
std::string json_string_member(const nlohmann::json& source, const char* key);
// Where a game message's fields are: its `data` (nothing when `data` is no
// object), else the message itself.
const nlohmann::json& game_message_fields(const nlohmann::json& message);

// The text of a failed system call: "{message} (os error {code})".
std::string os_error_text(int err);

// The registered game's process id (0: none). While a partner launch has not
// registered its process yet, waits for it until `deadline`.
std::uint32_t pebble_registered_game(std::chrono::steady_clock::time_point deadline);

// The settings the bound host gives; the defaults while none is bound.
SdkPebbleSettings sdk_pebble_settings();

// The desktop's windows for the pay dialog placement.
std::unique_ptr<platform::TopLevelWindows> pebble_open_windows();
#ifdef VORNW_TESTING
void sdk_pebble_set_windows_for_testing(std::function<std::unique_ptr<platform::TopLevelWindows>()> opener);
#endif

}  // namespace vornw::shell
