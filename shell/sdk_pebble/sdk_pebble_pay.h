#pragma once
// Payments through the partner SDK: one at a time, from the front end or from
// the game, with the partner's pay dialog held on top and centred while it opens.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/top_level_windows.h"
#include "shell/records/argument_records.h"
#include "shell/records/event_records.h"

namespace vornw::shell {

class PebbleLogBudget;

// Starts a payment; `game_pid` 0 means the stored game, else the shell itself.
// Returns once DoPebblePay has returned. Errors: "Pebble SDK payment amount
// must be greater than zero", "Pebble SDK state lock failed", "Pebble SDK is
// not initialized", "Pebble SDK payment is already in progress",
// "Pebble SDK 状态锁损坏", "Pebble SDK 尚未初始化".
Status sdk_pebble_pay(const SdkPebblePayRequest& request, std::uint32_t game_pid);

// The library's pay callback: ends the payment and tells the game and the front end.
void sdk_pebble_pay_callback(std::int32_t code);

// The result message for a code: {code, gameid, msg, result, type}.
PebbleSdkPayResult pebble_pay_outcome(std::int32_t code);
// The same as the JSON message the game is sent.
nlohmann::json pebble_pay_result(std::int32_t code);

// The text's first `count` UTF-16 units followed by a NUL.
std::u16string take_chars(std::string_view text, std::size_t count);

// A pay message of the game (type 1): logs it through the connection's budget
// and starts the payment; a refusal is dropped.
void sdk_pebble_game_pay(const nlohmann::json& message, const std::string& raw, PebbleLogBudget& lines);

// The placement thread's body: holds the first new window beside the game's on
// top and centred on the game's work area for 100 attempts of 50 ms.
void place_pay_dialog(platform::TopLevelWindows& windows, std::uint32_t game_pid,
                      const std::vector<platform::WindowHandle>& snapshot, platform::WindowHandle previous_dialog);

}  // namespace vornw::shell
