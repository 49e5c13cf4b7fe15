/*
 * Runs two message windows on a thread of their own and turns what arrives there into typed events
 * that a consumer polls from a queue. The window procedure gets no bridge handle, so it reaches
 * the queue through one process-wide slot, which also keeps a second bridge from opening. Starting
 * claims the slot, takes the semaphores and then waits for the thread to report its windows;
 * stopping ends the thread before it empties the slot and gives the semaphores back. Where both
 * locks are needed, the slot's is taken before the channel's. The rest announces the core window
 * in the legacy INI file and builds the log lines.
 */
#include "shell/game_runtime/launcher_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/breakable_lock.h"
#include "base/little_endian.h"
#include "base/utf.h"
#include "platform/code_page.h"
#include "platform/profile.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/legacy_db_lock.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace {

using Bytes = std::span<const std::uint8_t>;
// Width in bytes of one text field; the fields of a version message at 12, 272, 532 and 792 lie
// exactly this far apart.
constexpr std::size_t kTextArea = 260;

// The process-wide sending end of the open bridge; empty when none is open.
using Slot = std::shared_ptr<BridgeChannel>;
// The holder is never freed, so a window thread still running at process exit finds it intact. The
// inner pointer lets the test hook replace a slot whose lock is broken.
std::unique_ptr<Guarded<Slot>>& slot_holder() {
  static auto* holder = new std::unique_ptr<Guarded<Slot>>(std::make_unique<Guarded<Slot>>("bridge slot broken"));
  return *holder;
}
Guarded<Slot>& slot() { return *slot_holder(); }

#ifdef VORNW_TESTING
std::atomic<long long> thread_delay_ms{0};
// Grows for the life of the process and is not reset, so a test has to compare it with an earlier
// reading.
std::atomic<int> given_up_threads_done{0};
#endif

// The message's fields, little-endian at `at` (the caller checks the size).
std::uint32_t read_u32(Bytes b, std::size_t at) { return le32(b.data() + at); }
std::uint64_t read_u64(Bytes b, std::size_t at) { return le64(b.data() + at); }
std::int32_t read_i32(Bytes b, std::size_t at) { return static_cast<std::int32_t>(read_u32(b, at)); }
// Reads at most one field's width, or less if the payload ends sooner. `at` must not lie past the
// end, because the subtraction would wrap around.
std::optional<std::string> text_at(Bytes b, std::size_t at) {
  return decode_ansi_field(b.subspan(at, std::min(kTextArea, b.size() - at)));
}

// Reads fixed offsets, so each case checks its minimum size before it touches a field; longer
// payloads are accepted. An unknown kind or a short payload gives no event, and the caller then
// passes on just the notice.
std::optional<LauncherBridgeEvent> decode_kind(std::uint32_t kind, Bytes b) {
  // Every kind is longer than its game id; a shorter payload holds none.
  if (b.size() < 4) return std::nullopt;
  // The id is read as signed: the bytes FF FF FF FF give "-1", not "4294967295".
  const std::string game_id = std::to_string(read_i32(b, 0));
  switch (kind) {
    case WM_COPYDATA_GAME_VERSION:
      if (b.size() < 1312) return std::nullopt;
      return GameVersion{game_id, text_at(b, 12), text_at(b, 272), text_at(b, 532), text_at(b, 792)};
    case WM_COPYDATA_UPDATE_PROGRESS:
    case WM_PLATFORM_PROGRESS:
      // Two layouts are told apart by size alone. From 1072 bytes the counters are 64-bit at 8 and
      // 16; from 1060 to 1071 they are 32-bit at 4 and 8, with the text at 20. The larger size
      // must be tested first, since a 1072-byte payload would also pass the second test and be
      // read at the wrong offsets.
      if (b.size() >= 1072) return UpdateProgress{game_id, read_u64(b, 8), read_u64(b, 16), text_at(b, 32)};
      if (b.size() >= 1060) return UpdateProgress{game_id, read_u32(b, 4), read_u32(b, 8), text_at(b, 20)};
      return std::nullopt;
    case WM_COPYDATA_UPDATE_RESULT:
    case WM_PLATFORM_UPDATE_GAME: {
      if (b.size() < 1316) return std::nullopt;
      const std::int32_t result = read_i32(b, 4);
      // Success is any nonzero result, so -1 counts as success too; the raw number is kept beside
      // the flag.
      return UpdateResult{game_id, result, result != 0, text_at(b, 16)};
    }
    case WM_COPYDATA_TANDEM_RESULT:
      if (b.size() < 792) return std::nullopt;
      // Tandem messages are taken for two game ids and dropped for others, unlike the version and
      // update kinds, which leave the id to the consumer.
      if (game_id != kServedGameId && game_id != "10011") return std::nullopt;
      return TandemResult{game_id, read_i32(b, 4), text_at(b, 12), text_at(b, 272)};
    case WM_COPYDATA_TANDEM_PROGRESS: {
      if (b.size() < 12) return std::nullopt;
      if (game_id != kServedGameId && game_id != "10011") return std::nullopt;
      // The counters need just 12 bytes and the text is optional: a 500-byte payload still gives a
      // progress event, without a message.
      std::optional<std::string> message = b.size() >= 1060 ? text_at(b, 20) : std::nullopt;
      return TandemProgress{game_id, read_u32(b, 4), read_u32(b, 8), std::move(message)};
    }
    default:
      return std::nullopt;
  }
}

// A count is given back only where the wait succeeded; releasing after a timed-out wait would add
// a count that was never taken. The list ends up empty, so a second call does nothing.
void release_guards(std::vector<NamedSemaphoreGuard>& guards) {
  for (auto& guard : guards) {
    if (guard.locked) (void)guard.handle.release();
    guard.handle.close();
  }
  guards.clear();
}

// What the window thread reports to its starter; `abandoned` tells a thread
// that reports too late to take its windows down again.
struct Report {
  // Covers both the `abandoned` flag and the setting of the promise, so that giving up and
  // reporting cannot cross: either the starter finds a result or the thread finds the flag.
  std::mutex mutex;
  bool abandoned = false;
  // Set at most once, with the core window first and the main window second, or with the error of
  // the window that failed.
  std::promise<Result<std::pair<platform::WindowHandle, platform::WindowHandle>>> promise;
};

// Creates the windows and pumps their messages on the same thread, because window messages are
// delivered to the thread that created the window. It shares ownership of the report, which
// therefore outlives a starter that has given up and returned.
void bridge_thread(std::shared_ptr<Report> report, uid_t game_account) {
#ifdef VORNW_TESTING
  if (const long long delay = thread_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
#endif
  auto core = create_bridge_window(kCoreWindowClass, kCoreWindowTitle, game_account);
  if (!core) {
    std::lock_guard lock(report->mutex);
    if (!report->abandoned) report->promise.set_value(fail(core.error()));
    return;
  }
  auto main = create_bridge_window(kMainBridgeClass, kMainBridgeTitle, game_account);
  if (!main) {
    // This thread returns without reaching the message loop, so the core window has to be taken
    // down here.
    platform::destroy_window(*core);
    std::lock_guard lock(report->mutex);
    if (!report->abandoned) report->promise.set_value(fail(main.error()));
    return;
  }
  {
    std::lock_guard lock(report->mutex);
    if (report->abandoned) {
      // The starter gave up: these windows must not catch a later bridge's events.
      platform::destroy_window(*main);
      platform::destroy_window(*core);
#ifdef VORNW_TESTING
      // Counted after both windows are destroyed, so a test that sees the number rise knows they
      // are gone.
      given_up_threads_done.fetch_add(1);
#endif
      return;
    }
    // Set while the lock is held: a starter that times out at this moment must wait for the lock
    // and then finds the result ready.
    report->promise.set_value(std::pair{*core, *main});
  }
  platform::Msg msg;
  // The loop ends on the quit message (0) and also on an error (-1); testing for nonzero would
  // spin on the error.
  while (platform::get_message(msg) > 0) {
    platform::translate_message(msg);
    platform::dispatch_message(msg);
  }
}

nlohmann::json window_details(std::string_view cls, std::string_view title, platform::WindowHandle hwnd) {
  // The handle is logged as a signed 32-bit number, so one with its top bit set shows as negative.
  return {{"class", cls}, {"title", title}, {"hwnd", static_cast<std::int32_t>(hwnd)}};
}

}  // namespace

// Gives names for the log. 9027 and 9033 are also copy-data kinds, so these two numbers have a
// name whichever way they arrive.
std::string_view posted_message_name(std::uint32_t msg) {
  switch (msg) {
    case 2028: return "WM_UPDATE_SUCCEED";
    case 2033: return "WM_RUN_WITHOUT_UPDATE";
    case 2043: return "WM_DOWNLOAD_VERSION_ERROR";
    case 2056: return "WM_INSTALL_PATCH";
    case 2057: return "WM_INSTALL_COMPLETE";
    case 2074: return "WM_INSTALL_VRN_ERROR";
    case 2075: return "WM_INSTALL_LAUNCHER_FILE_FAILED";
    case 4026: return "WM_FILE_DOWNLOAD_START";
    case 4027: return "WM_FILE_DOWNLOAD_END";
    case 4028: return "WM_FILELIST_DOWNLOAD_OK";
    case 4029: return "WM_FILE_DOWNLOAD_ERROR";
    case 5028: return "WM_UPDATE_COMPLETE";
    case 5029: return "WM_NO_NEW_VERSION";
    case 9027: return "WM_PLATFORM_PROGRESS";
    case 9033: return "WM_PLATFORM_UPDATE_GAME";
    case 9038: return "WM_PLATFORM_ACTIVE_INSTANCE";
    default: return "UNKNOWN";
  }
}

std::string_view copy_data_name(std::uint32_t dw_data) {
  switch (dw_data) {
    case 10025: return "WM_COPYDATA_GAME_VERSION";
    case 10026: return "WM_COPYDATA_UPDATE_PROGRESS";
    case 10027: return "WM_COPYDATA_UPDATE_RESULT";
    case 10031: return "WM_COPYDATA_TANDEM_RESULT";
    case 10032: return "WM_COPYDATA_TANDEM_PROGRESS";
    case 9027: return "WM_PLATFORM_PROGRESS";
    case 9033: return "WM_PLATFORM_UPDATE_GAME";
    default: return "UNKNOWN";
  }
}

std::optional<std::string> decode_ansi_field(std::span<const std::uint8_t> area) {
  if (area.empty()) return std::nullopt;  // (its data may then be null, which memchr must not get)
  area = area.first(std::min(area.size(), kTextArea));
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(area.data(), 0, area.size()));
  // A field filled to the end needs no terminator: 260 bytes without a NUL give a length of 260,
  // while "1.2" followed by a NUL gives 3.
  const std::size_t length = nul ? static_cast<std::size_t>(nul - area.data()) : area.size();
  if (length == 0) return std::nullopt;
  // Conversion comes before trimming because the trimming works on Unicode text, not on code page
  // bytes.
  const std::string text = platform::ansi_to_utf8(std::string_view(reinterpret_cast<const char*>(area.data()), length));
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` points into the local `text`, so the result has to be a copy.
  return std::string(trimmed);
}

std::vector<LauncherBridgeEvent> decode_copy_data(const platform::CopyDataStruct* data) {
  std::vector<LauncherBridgeEvent> events;
  if (!data) return events;
  const auto kind = static_cast<std::uint32_t>(data->dw_data);
  // The notice goes in first and does not depend on the payload, so a message that cannot be
  // decoded still reaches the consumer with its kind and size.
  events.push_back(CopyDataNotice{kind, data->cb_data});
  // With a null pointer the stated size means nothing, so the payload is not looked at.
  if (!data->lp_data) return events;
  const Bytes bytes(static_cast<const std::uint8_t*>(data->lp_data), data->cb_data);
  if (auto event = decode_kind(kind, bytes)) events.push_back(std::move(*event));
  return events;
}

std::optional<LauncherBridgeEvent> decode_window_message(std::uint32_t msg, std::uint64_t wparam,
                                                         std::int64_t lparam) {
  // Numbers below WM_USER are the system's own traffic, and the stop number is the bridge's own
  // signal; neither concerns the consumer.
  if (msg < platform::WM_USER || msg == WM_BRIDGE_STOP) return std::nullopt;
  // Both parameters are cut to 32 bits and widened differently: 0xFFFFFFFF becomes 4294967295 as
  // `wparam` but -1 as `lparam`.
  return WindowMessage{msg, static_cast<std::uint32_t>(wparam),
                       static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(lparam)))};
}

// Runs on the window thread for both windows and does not tell the consumer which of them a
// message came to.
std::int64_t bridge_window_proc(platform::WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                                std::int64_t lparam) {
  switch (msg) {
    case platform::WM_DESTROY:
      platform::post_quit_message(0);
      return 0;
    case platform::WM_CLOSE:
    case WM_BRIDGE_STOP:
      // A window can be destroyed only by the thread that created it, which is why stopping is a
      // posted message handled here and not a direct call from the stopping thread.
      platform::destroy_window(window);
      return 0;
    case platform::WM_COPYDATA: {
      // The data is valid only during this call: the events own copies.
      const auto* data = reinterpret_cast<const platform::CopyDataStruct*>(static_cast<std::intptr_t>(lparam));
      for (auto& event : decode_copy_data(data)) forward_bridge_event(std::move(event));
      // Tells the sender that the data was handled, even when it gave no more than a notice or no
      // bridge took the events.
      return 1;
    }
    default:
      // Forwarding is just a look at the message; default handling still follows and supplies the
      // return value.
      if (auto event = decode_window_message(msg, wparam, lparam)) forward_bridge_event(std::move(*event));
      return platform::default_window_proc(window, msg, wparam, lparam);
  }
}

std::vector<NamedSemaphoreGuard> acquire_named_semaphores(const std::vector<std::string>& names,
                                                          std::chrono::milliseconds wait,
                                                          std::optional<uid_t> game_account) {
  std::vector<NamedSemaphoreGuard> guards;
  for (const auto& name : names) {
    auto semaphore = platform::NamedSemaphore::create_or_open(name);
    if (!semaphore) continue;
    NamedSemaphoreGuard guard{name, std::move(*semaphore), false, {}};
    // A wait that times out is not an error: the guard stays in the list with its handle open and
    // `locked` false, which the start log then shows.
    guard.locked = guard.handle.wait(wait) == platform::NamedSemaphore::Wait::acquired;
    // Each wait has its own limit, so two names with a game account can block the caller for up to
    // four times `wait`.
    if (game_account) {
      if (auto for_game = platform::NamedSemaphore::create_or_open_for_game(name, *game_account)) {
        guard.for_game = std::move(*for_game);
        (void)guard.for_game.wait(wait);
      }
    }
    guards.push_back(std::move(guard));
  }
  return guards;
}

// Must be called on the thread that will pump the window's messages.
Result<platform::WindowHandle> create_bridge_window(std::string_view class_name, std::string_view title,
                                                    uid_t game_account) {
  (void)platform::register_window_class(class_name, bridge_window_proc);  // an earlier bridge's class serves
  auto window = platform::create_game_window(class_name, title, game_account);
  if (!window)
    return fail(fmt::format("创建旧版 launcher 桥接窗口失败: class={}, title={}, error={}", class_name, title,
                            window.error()));
  return *window;
}

Result<LauncherBridgeHandle> start_launcher_bridge(const RuntimeTimings& timings, uid_t game_account) {
  auto channel = std::make_shared<BridgeChannel>();
  // Checking and filling happen under one hold of the slot's lock, so two starts at the same time
  // cannot both claim the bridge.
  auto filled = slot().with_data([&](Slot& s) {
    if (s) return false;
    s = channel;
    return true;
  });
  // An empty outer result means the lock is broken; a false inner one means that another bridge
  // holds the slot.
  if (!filled) return fail("旧版 launcher 回调桥接状态锁定失败。");
  if (!*filled) return fail("旧版 launcher 回调桥接正在使用中。");

  LauncherBridgeHandle handle;
  handle.events = channel;
  handle.semaphores =
      acquire_named_semaphores({kMainBridgeTitle, kCoreWindowTitle}, timings.semaphore_wait, game_account);
  auto report = std::make_shared<Report>();
  auto reported = report->promise.get_future();
  // Undoes the claim for failures after this point. If the slot stayed filled, later starts would
  // be refused as already in use.
  const auto give_up = [&](std::string text) -> Result<LauncherBridgeHandle> {
    clear_bridge_event_sender();
    release_guards(handle.semaphores);
    return fail(std::move(text));
  };
  try {
    handle.thread = std::thread(bridge_thread, report, game_account);
  } catch (const std::system_error& e) {
    return give_up(fmt::format("启动更新桥接线程失败: {}", e.what()));
  }
  if (reported.wait_for(timings.bridge_report_limit) != std::future_status::ready) {
    {
      std::lock_guard lock(report->mutex);
      // Once the flag is set under the lock, the outcome is settled: the report is either already
      // there or will not come.
      report->abandoned = true;
    }
    // Joining could block for as long as window creation hangs, and destroying a joinable
    // std::thread ends the process, so the thread is let go.
    handle.thread.detach();
    // Looks once more without waiting, for a report that was set between the time-out and the
    // flag.
    if (reported.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return give_up("更新桥接窗口初始化超时。");
  }
  auto windows = reported.get();
  if (!windows) {
    // A thread that reported an error returns at once, so this join is short; after a time-out it
    // is already detached and must not be joined.
    if (handle.thread.joinable()) handle.thread.join();
    return give_up(windows.error());
  }
  // A report that raced the time-out still gives a working bridge.
  handle.core_window = windows->first;
  handle.main_window = windows->second;
  return handle;
}

void stop_launcher_bridge(LauncherBridgeHandle&& handle) {
  (void)platform::post_message(handle.core_window, WM_BRIDGE_STOP, 0, 0);
  (void)platform::post_message(handle.main_window, WM_BRIDGE_STOP, 0, 0);
  // Joined before the slot is emptied and with no lock held, because the window procedure may
  // still be forwarding an event and needs both the slot's and the channel's lock to finish.
  if (handle.thread.joinable()) handle.thread.join();
  clear_bridge_event_sender();
  if (handle.events) {
    std::lock_guard lock(handle.events->mutex);
    // Events not yet received are discarded, and a late push to this channel is refused.
    handle.events->receiver_open = false;
    handle.events->events.clear();
  }
  release_guards(handle.semaphores);
}

// Events come out in the order they arrived. Those left in the queue can still be read after the
// sending side has closed.
std::optional<LauncherBridgeEvent> try_receive_bridge_event(LauncherBridgeHandle& handle) {
  if (!handle.events) return std::nullopt;
  std::lock_guard lock(handle.events->mutex);
  if (handle.events->events.empty()) return std::nullopt;
  LauncherBridgeEvent event = std::move(handle.events->events.front());
  handle.events->events.pop_front();
  return event;
}

// Closed does not mean empty: a consumer that wants the last events has to drain the queue as
// well. A handle without a channel counts as closed.
bool bridge_channel_closed(const LauncherBridgeHandle& handle) {
  if (!handle.events) return true;
  std::lock_guard lock(handle.events->mutex);
  return !handle.events->sender_open;
}

// Called from the window thread. The slot's lock is held through the push, so the slot cannot be
// emptied halfway; with a broken lock the event is dropped silently.
void forward_bridge_event(LauncherBridgeEvent event) {
  (void)slot().with_data([&](Slot& s) {
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (s->receiver_open) s->events.push_back(std::move(event));
  });
}

void clear_bridge_event_sender() {
  (void)slot().with_data([](Slot& s) {
    if (!s) return;
    {
      // The inner block lets go of the mutex before the reset, which may drop the last reference
      // and destroy the channel with its mutex.
      std::lock_guard lock(s->mutex);
      s->sender_open = false;
    }
    s.reset();
  });
}

Status write_ini_value(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view value) {
  auto written = platform::write_private_profile_string(section, key, value, file);
  if (!written) return fail(fmt::format("写入 {} [{}]{} 失败: {}", file, section, key, written.error()));
  return {};
}

void write_bridge_callback_config(std::string_view category) {
  // Gathers the possible failures into one result, so that the outcome is logged in a single place
  // after the database lock is released.
  const auto write = [&]() -> Result<std::string> {
    auto path = legacy_db_path();
    if (!path) return fail(path.error());
    const auto folder = path->parent_path();
    // A bare file name has an empty parent path, and then there is no folder to create.
    if (!folder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) return fail(fmt::format("创建 Vorn.net 配置目录失败 {}: {}", folder.string(), ec.message()));
    }
    // Held until the lambda returns, so others who take this lock see the five keys as one change.
    auto lock = lock_legacy_db(*path);
    if (!lock) return fail(lock.error());
    const std::string file = path->string();
    const std::pair<std::string_view, const char*> keys[] = {
        {"VornNet", "WndClassName"}, {"VornNet", "WindowName"}, {"VornNet", "LastCall"},
        {kServedGameId, "WndClassName"}, {kServedGameId, "WindowName"}};
    // Matched to `keys` by position: index 2 writes "PLATFORM" to LastCall. Both arrays and the
    // loop bound of 5 must change together.
    const char* values[] = {kCoreWindowClass, kCoreWindowTitle, "PLATFORM", kCoreWindowClass, kCoreWindowTitle};
    // Stops at the first failure and undoes nothing: if index 3 fails, the three VornNet keys stay
    // written.
    for (std::size_t i = 0; i < 5; ++i)
      if (auto written = write_ini_value(file, keys[i].first, keys[i].second, values[i]); !written)
        return fail(written.error());
    return file;
  };
  auto written = write();
  nlohmann::json details = {{"window_class", kCoreWindowClass},
                            {"window_title", kCoreWindowTitle},
                            {"main_window_title", kMainBridgeTitle}};
  if (written) {
    details["path"] = *written;
    write_log(DiagnosticLogLevel::Info, category, "已写入旧版 launcher 回调窗口配置。", std::move(details));
  } else {
    details["error"] = written.error();
    // Failure is just a warning, since the main window's title is not among the keys and the
    // windows can still be found by class or title.
    write_log(DiagnosticLogLevel::Warning, category, "写入旧版 launcher 回调窗口配置失败，仍会尝试监听窗口消息。",
              std::move(details));
  }
}

void log_bridge_started(std::string_view category, const LauncherBridgeHandle& handle) {
  nlohmann::json semaphores = nlohmann::json::array();
  // A name missing from this list could not be opened, while `locked` false means that its wait
  // did not succeed.
  for (const auto& guard : handle.semaphores) semaphores.push_back({{"name", guard.name}, {"locked", guard.locked}});
  write_log(DiagnosticLogLevel::Info, category, "旧版 launcher 窗口桥接已启动。",
            nlohmann::json{{"core_window", window_details(kCoreWindowClass, kCoreWindowTitle, handle.core_window)},
                           {"main_window", window_details(kMainBridgeClass, kMainBridgeTitle, handle.main_window)},
                           {"semaphores", std::move(semaphores)}});
}

void write_log_line(const LogLine& line) { write_log(line.level, line.category, line.message, line.details); }

LogLine bridge_message_line(std::string_view category, std::uint32_t dw_data, std::uint32_t cb_data) {
  return LogLine{DiagnosticLogLevel::Info, std::string(category), "收到旧版 launcher 窗口消息。",
                 nlohmann::json{{"dw_data", dw_data}, {"dw_data_name", copy_data_name(dw_data)}, {"cb_data", cb_data}}};
}

std::optional<LogLine> launcher_message_line(std::string_view category, const WindowMessage& message,
                                             std::vector<std::uint32_t>& seen_codes) {
  // Once 24 different numbers are stored, no further line is built. The list belongs to the
  // caller, so passing an empty one starts the count again.
  if (seen_codes.size() >= 24) return std::nullopt;
  if (std::find(seen_codes.begin(), seen_codes.end(), message.msg) != seen_codes.end()) return std::nullopt;
  // Recorded when the line is built, not when it is written: a caller that discards the line will
  // not get it again for this number.
  seen_codes.push_back(message.msg);
  return LogLine{DiagnosticLogLevel::Info, std::string(category), "收到旧版 launcher 自定义窗口消息。",
                 nlohmann::json{{"message", message.msg},
                                {"message_name", posted_message_name(message.msg)},
                                {"wparam", message.wparam},
                                {"lparam", message.lparam}}};
}

void log_bridge_message(std::string_view category, std::uint32_t dw_data, std::uint32_t cb_data) {
  write_log_line(bridge_message_line(category, dw_data, cb_data));
}

void log_launcher_message(std::string_view category, const WindowMessage& message,
                          std::vector<std::uint32_t>& seen_codes) {
  if (auto line = launcher_message_line(category, message, seen_codes)) write_log_line(*line);
}

// Takes over the verified program and passes it on by move, so the caller cannot start it a second
// time from the same object.
Result<std::unique_ptr<platform::ChildProcess>> start_game_updater(VerifiedGameProgram updater,
                                                                   std::string_view argument) {
  return start_game_program(std::move(updater), {std::string(argument)}, false);
}

#ifdef VORNW_TESTING
void set_bridge_slot_broken_for_testing(bool broken) {
  // Swaps the slot without any lock and drops a channel in it without marking it closed, so no
  // bridge may be open or starting during this call.
  slot_holder() = std::make_unique<Guarded<Slot>>("bridge slot broken");
  if (broken) slot().break_lock_for_testing();
}

// Read once when a window thread begins, so it affects threads that start later and not one
// already running; zero turns the delay off.
void set_bridge_thread_delay_for_testing(std::chrono::milliseconds delay) { thread_delay_ms.store(delay.count()); }

int given_up_bridge_threads_done_for_testing() { return given_up_threads_done.load(); }
#endif

}  // namespace vornw::shell
