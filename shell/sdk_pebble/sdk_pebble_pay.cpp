/*
 * Runs a payment from request to result around one shared flag, payment_in_progress. A request
 * from the game is parsed and joins the same path as a direct call: claim the flag, copy the entry
 * points, build the record, call the library. The library's callback clears the flag and sends the
 * result to the game and the event sink. It takes the state lock itself and may run inside the pay
 * call, so the lock must not be held across that call. When a game pid is known, a detached thread
 * meanwhile looks for the dialog and centres it.
 */
#include "shell/sdk_pebble/sdk_pebble_pay.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/utf.h"
#include "shell/records/served_game.h"
#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"

namespace vornw::shell {
namespace {

constexpr const char* kPayCategory = "sdk.pebble.pay";
constexpr int kPlacementAttempts = 100;
constexpr std::size_t kMarkUnits = 32;

// Serves as the mark when a request brings none; present times give 13 digits, well under the
// 32-unit limit. A clock set before 1970 gives "0".
std::string now_millis_text() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? "0" : std::to_string(ms);
}

std::u16string to_wide_nul(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  wide.push_back(u'\0');
  return wide;
}

const char* pay_result_text(std::int32_t code) {
  switch (code) {
    case 90001: return "支付失败";
    case 90002: return "支付成功";
    case 90003: return "unionid不存在或已失效";
    case 90004: return "用户未登录或已过期";
    default: return "其他支付结果";
  }
}

// With noexcept, an exception from the callback ends the process instead of unwinding through the
// library's frames.
void pay_callback_entry(std::int32_t code) noexcept { sdk_pebble_pay_callback(code); }

// The visible top-level windows of other processes than the game's.
std::vector<platform::WindowHandle> other_windows(platform::TopLevelWindows& windows, std::uint32_t game_pid) {
  std::vector<platform::WindowHandle> out;
  for (auto w : windows.visible_windows()) {
    const std::uint32_t owner = windows.owner_pid(w);
    // An owner of 0 counts as unknown, so such a window enters neither the snapshot nor the list
    // of new windows.
    if (owner != 0 && owner != game_pid) out.push_back(w);
  }
  return out;
}

bool contains(const std::vector<platform::WindowHandle>& list, platform::WindowHandle w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}


}  // namespace

// The cut counts units, not characters: 31 letters and an emoji keep the emoji's first half as
// unit 32. The NUL comes on top, so the size can reach count + 1.
std::u16string take_chars(std::string_view text, std::size_t count) {
  std::u16string wide = utf8_to_utf16(text);
  if (wide.size() > count) wide.resize(count);
  wide.push_back(u'\0');
  return wide;
}

PebbleSdkPayResult pebble_pay_outcome(std::int32_t code) {
  // Only 90002 gives result 0; an unknown code counts as a failure.
  return {code, kServedGameNumber, pay_result_text(code), code == 90002 ? 0 : 1, 1};
}

nlohmann::json pebble_pay_result(std::int32_t code) { return to_json_value(pebble_pay_outcome(code)); }

Status sdk_pebble_pay(const SdkPebblePayRequest& request, std::uint32_t game_pid) {
  if (request.money <= 0) return fail("Pebble SDK payment amount must be greater than zero");
  auto& cell = pebble_state();
  {
    auto guard = cell.lock.lock();
    // A broken lock is passed over here because the next block reports it.
    if (guard && game_pid == 0) game_pid = cell.data.game_pid;
  }
  {
    auto guard = cell.lock.lock();
    if (!guard) return fail("Pebble SDK state lock failed");
    if (!cell.data.library) return fail("Pebble SDK is not initialized");
    if (cell.data.payment_in_progress) return fail("Pebble SDK payment is already in progress");
    // The check and the claim share one guard, so of two callers arriving together only one gets
    // through. The refusals above come before the claim and leave nothing to undo.
    cell.data.payment_in_progress = true;
    // Kept for later calls that pass 0: after a game message with pid 4242, a command payment uses
    // 4242 too.
    cell.data.game_pid = game_pid;
  }
  SetGameProcessIdEntry set_pid = nullptr;
  DoPebblePayEntry pay = nullptr;
  {
    auto guard = cell.lock.lock();
    if (!guard) return fail(kPebbleLockBroken);  // the flag cannot be reached either
    // The lock was free since the claim, so the library is checked again. Without giving the flag
    // back here, later payments would be refused as already in progress.
    if (!cell.data.library) {
      cell.data.payment_in_progress = false;
      return fail("Pebble SDK 尚未初始化");
    }
    set_pid = cell.data.library->set_game_process_id;
    pay = cell.data.library->pay;
  }

  const std::u16string goods = to_wide_nul(request.goods_name);
  const std::u16string server = to_wide_nul(request.server);
  const std::u16string mark = take_chars(request.mark ? *request.mark : now_millis_text(), kMarkUnits);
  // The record only borrows the three local strings, so they must stay alive until the pay call
  // has returned.
  const PebblePayInfo info{goods.c_str(), request.money, server.c_str(), mark.c_str()};

  if (game_pid != 0) {
    auto windows = pebble_open_windows();
    // Taken before the pay call, so that a dialog opened by the call counts as new.
    auto snapshot = other_windows(*windows, game_pid);
    platform::WindowHandle previous = 0;
    if (auto guard = cell.lock.lock()) previous = cell.data.pay_dialog_window;
    try {
      // The thread outlives this function, so it owns the window access and its own copies of the
      // rest.
      std::thread([windows = std::shared_ptr<platform::TopLevelWindows>(std::move(windows)), game_pid,
                   snapshot = std::move(snapshot), previous] { place_pay_dialog(*windows, game_pid, snapshot, previous); })
          .detach();
    } catch (const std::exception& e) {
      // Placement is a convenience: the payment goes on without it.
      pebble_log(kPayCategory, "Pebble SDK could not start the payment dialog placement.", {{"error", e.what()}});
    }
    set_pid(game_pid);
  } else {
    set_pid(static_cast<std::uint32_t>(::getpid()));
  }
  pay(&info, pay_callback_entry);
  return {};
}

void sdk_pebble_pay_callback(std::int32_t code) {
  auto& cell = pebble_state();
  // Cleared before the result goes out, so a receiver may start the next payment at once.
  if (auto guard = cell.lock.lock()) cell.data.payment_in_progress = false;
  const PebbleSdkPayResult result = pebble_pay_outcome(code);
  std::shared_ptr<GameWriter> writer;
  // The copied pointer keeps the writer alive while the message is sent outside the lock.
  if (auto guard = cell.lock.lock()) writer = cell.data.game_stream;
  sdk_pebble_send_to_game(writer, to_json_value(result));
  (void)emit(pebble_events(), events::pebble_sdk_pay_result, result);
}

void sdk_pebble_game_pay(const nlohmann::json& message, const std::string& raw, PebbleLogBudget& lines) {
  const nlohmann::json* source = &game_message_fields(message);

  SdkPebblePayRequest request;
  // When present, "goodsname" wins even with a wrong type: the number 5 gives an empty name, and
  // "goodsName" is not tried.
  if (source->contains("goodsname")) {
    request.goods_name = json_string_member(*source, "goodsname");
  } else {
    request.goods_name = json_string_member(*source, "goodsName");
  }
  if (auto it = source->find("money"); it != source->end()) {
    // A text such as "6" is no integer and leaves the amount at 0, which sdk_pebble_pay refuses.
    if (auto v = json_int64(*it)) request.money = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  }
  request.server = json_string_member(*source, "server");
  std::uint32_t game_pid = 0;
  if (auto it = source->find("gamepid"); it != source->end()) {
    if (auto v = json_int64(*it); v && *v >= 0) game_pid = static_cast<std::uint32_t>(*v);
  }
  // Logged before the payment is tried, so refused requests show up as well.
  lines.write(kPayCategory, "Pebble SDK received a payment request.",
             logged_message(raw, {{"game_pid", game_pid},
                                  {"goods_name", cut_for_log(request.goods_name)},
                                  {"goods_name_bytes", request.goods_name.size()},
                                  {"money", request.money},
                                  {"server", cut_for_log(request.server)}}));
  (void)sdk_pebble_pay(request, game_pid);
}

// Keeps going after a success, so a dialog that moves or is replaced is placed again in a later
// round. Each round handles at most one window.
void place_pay_dialog(platform::TopLevelWindows& windows, std::uint32_t game_pid,
                      const std::vector<platform::WindowHandle>& snapshot, platform::WindowHandle previous_dialog) {
  platform::WindowHandle game_window = 0;
  if (game_pid != 0) {
    for (auto w : windows.visible_windows()) {
      if (windows.owner_pid(w) == game_pid) {
        game_window = w;
        break;
      }
    }
  }
  if (game_window == 0) {
    pebble_log(kPayCategory, "Pebble SDK could not find the game window for payment centering.", {{"game_pid", game_pid}});
    return;
  }
  const auto interval = std::chrono::milliseconds(sdk_pebble_settings().placement_interval_ms);
  platform::WindowHandle placed = 0;
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    std::this_thread::sleep_for(interval);
    const auto current = other_windows(windows, game_pid);
    const platform::WindowHandle foreground = windows.foreground();

    std::vector<platform::WindowHandle> candidates;
    auto add = [&](platform::WindowHandle w) {
      if (!contains(candidates, w)) candidates.push_back(w);
    };
    // The order sets the priority. A dialog reused from an earlier payment may already be in the
    // snapshot and would not count as new, so it is added by its handle first.
    if (previous_dialog != 0) add(previous_dialog);
    if (placed != 0) add(placed);
    if (foreground != 0 && (!contains(snapshot, foreground) || foreground == previous_dialog)) add(foreground);
    for (auto w : current)
      if (!contains(snapshot, w)) add(w);

    for (auto w : candidates) {
      if (w == 0 || w == game_window) continue;
      const std::uint32_t owner = windows.owner_pid(w);
      if (owner == 0 || owner == game_pid || !windows.is_visible(w)) continue;
      auto rect = windows.window_rect(w);
      if (!rect) continue;
      const int width = rect->right - rect->left;
      const int height = rect->bottom - rect->top;
      if (width <= 0 || height <= 0) continue;
      auto work = windows.work_area_near(game_window);
      if (!work) continue;
      // Integer division truncates toward zero, as the placement expects.
      const int x = work->left + (work->right - work->left - width) / 2;
      // A dialog 400 high in a work area from 0 to 1080 gets y 340; one 1200 high gets -60 and
      // sticks out equally at both ends.
      const int y = work->top + (work->bottom - work->top - height) / 2;
      // A window that refuses either step gives way to the next candidate in the same round.
      if (!windows.set_topmost_at(w, x, y) || !windows.activate(w)) continue;

      auto& cell = pebble_state();
      // The next payment reads this handle as its previous dialog.
      if (auto guard = cell.lock.lock()) cell.data.pay_dialog_window = w;
      if (placed == 0)
        pebble_log(kPayCategory, "Pebble SDK placed the payment dialog on top and centered it on the screen.",
                   {{"game_pid", game_pid}, {"payment_window_pid", owner}});
      placed = w;
      break;
    }
  }
  if (placed == 0)
    pebble_log(kPayCategory, "Pebble SDK payment dialog was not available for centering.", {{"game_pid", game_pid}});
}

}  // namespace vornw::shell
