/*
 * Runs one process-wide session with the Pebble SDK library: it loads and initialises it, hands it
 * login requests and the game's process id, and turns its login answers into events and a message
 * to the game. Session state sits in one locked cell. Logs, events and settings go through a host
 * that is bound once; until then logs and events are dropped and settings are the defaults.
 * Preparing must come first, since a login request does nothing while no library is loaded. Around
 * a launch, the reset marks a registration as pending, and registering the process ends the wait
 * of any thread asking for its id.
 */
#include "shell/sdk_pebble/sdk_pebble_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "base/env_settings.h"
#include "base/utf.h"
#include "platform/known_folders.h"
#include "platform/process_list.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/records/json_text.h"
#include "shell/records/served_game.h"
#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace {

// The events of the time before a host is kept: dropped.
class DroppedEvents final : public EventSink {
 public:
  // Reports success, so callers need no special case for the time before binding.
  Status send(std::string_view, EventTarget, std::string) override { return {}; }
};

// The set-once slot: it keeps its own copy of the host's pointer for the
// process, so the host is never freed (and stays reachable).
std::atomic<std::shared_ptr<SdkPebbleHost>*> g_host{nullptr};

SdkPebbleHost* bound_host() {
  auto* kept = g_host.load();
  return kept != nullptr ? kept->get() : nullptr;
}

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : sanitize_utf8(text); }

// The library's callback carries only text, so the first-login or account-change flag is encoded
// in which of these two functions is passed. Being noexcept, they end the process rather than let
// an exception unwind into the library.
void first_login_entry(const char* text) noexcept { sdk_pebble_login_callback(text, false); }
void account_change_entry(const char* text) noexcept { sdk_pebble_login_callback(text, true); }

#ifdef VORNW_TESTING
TestSeam<std::function<std::unique_ptr<platform::TopLevelWindows>()>> windows_seam;
#endif

// The caller must hold the state lock. A loaded library counts as available even if its
// initialisation failed, so available can be true while initialized is false.
SdkPebbleStatus status_of(const SdkPebbleState& s) {
  return SdkPebbleStatus{.available = s.library.has_value(),
                         .initialized = s.initialized,
                         .port = s.port,
                         .dll_path = s.dll_path,
                         .error = std::nullopt};
}

// The library's path: the program folder joined with its file name. Without
// a program folder there is nothing to load (a bare name would be searched for).
Result<std::filesystem::path> library_path() {
  auto dir = platform::program_dir();
  if (!dir) return fail(pebble_load_failure(kPebbleLibraryName, dir.error()));
  return *dir / kPebbleLibraryName;
}

}  // namespace

StateCell& pebble_state() {
  // Never deleted, so threads and callbacks still running during process exit can use it.
  static StateCell* cell = new StateCell;
  return *cell;
}

namespace {

// Woken at each reset and registration of the game's process.
struct Registrations {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. Waiters compare it with the value they saw earlier, so a change made before
  // they sleep still counts.
  std::uint64_t generation = 0;
};

Registrations& registrations() {
  static Registrations* r = new Registrations;
  return *r;
}

// Call this after the state cell has been updated. If the count rose first, a waiter could read
// the new count with the old state and then sleep through the change.
void registration_changed() {
  auto& r = registrations();
  {
    std::lock_guard lock(r.mutex);
    ++r.generation;
  }
  r.changed.notify_all();
}

}  // namespace

// Blocks while a launch is pending and no process id is known. The result is 0 when no launch is
// pending and none is registered, when the deadline passes, or when the state lock fails.
std::uint32_t pebble_registered_game(std::chrono::steady_clock::time_point deadline) {
  auto& r = registrations();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(r.mutex);
      // The count is read before the state. If it is 7 here and a registration makes it 8 after
      // the state check, the wait below sees 8 != 7 and returns at once.
      seen = r.generation;
    }
    {
      auto& cell = pebble_state();
      auto guard = cell.lock.lock();
      if (!guard) return 0;
      if (cell.data.registered_game_pid != 0 || !cell.data.launch_pending) return cell.data.registered_game_pid;
    }
    // The state lock is already released here; holding it while waiting would keep the
    // registration from being stored.
    std::unique_lock lock(r.mutex);
    if (!r.changed.wait_until(lock, deadline, [&] { return r.generation != seen; })) return 0;
  }
}

void sdk_pebble_bind_host(std::shared_ptr<SdkPebbleHost> host) {
  if (!host) return;
  auto* kept = new std::shared_ptr<SdkPebbleHost>(std::move(host));
  std::shared_ptr<SdkPebbleHost>* expected = nullptr;
  // The first host wins. A later one loses the exchange and only its extra reference is deleted.
  if (!g_host.compare_exchange_strong(expected, kept)) delete kept;
}

bool pebble_host_bound() { return g_host.load() != nullptr; }

void pebble_log(std::string_view category, std::string_view message, nlohmann::json details) {
  if (SdkPebbleHost* host = bound_host()) host->log(category, message, std::move(details));
}

EventSink& pebble_events() {
  if (SdkPebbleHost* host = bound_host()) return host->events();
  static DroppedEvents dropped;
  return dropped;
}

// For code 5 the result is the system's text followed by " (os error 5)".
std::string os_error_text(int err) { return sys_error_text(err) + " (os error " + std::to_string(err) + ")"; }

// Fields with no variable here, such as game_image_name, keep the struct's own defaults.
SdkPebbleSettings SdkPebbleSettings::from_environment() {
  SdkPebbleSettings s;
  s.realname_base_url = env_text_or("VORNW_PEBBLE_REALNAME_URL", s.realname_base_url);
  s.realname_connect_timeout_ms = positive_env_number("VORNW_PEBBLE_REALNAME_CONNECT_TIMEOUT_MS", 10000);
  s.realname_timeout_ms = positive_env_number("VORNW_PEBBLE_REALNAME_TIMEOUT_MS", 30000);
  s.placement_interval_ms = positive_env_number("VORNW_PEBBLE_PLACEMENT_INTERVAL_MS", 50);
  s.max_game_connections = positive_env_number("VORNW_PEBBLE_MAX_CONNECTIONS", 4);
  s.registration_wait_ms = positive_env_number("VORNW_PEBBLE_REGISTRATION_WAIT_MS", 5000);
  return s;
}

SdkPebbleSettings sdk_pebble_settings() {
  if (SdkPebbleHost* host = bound_host()) return host->settings();
  return SdkPebbleSettings{};
}

std::unique_ptr<platform::TopLevelWindows> pebble_open_windows() {
#ifdef VORNW_TESTING
  if (auto opener = windows_seam.get(); opener && *opener) return (*opener)();
#endif
  return platform::open_desktop_windows();
}

#ifdef VORNW_TESTING
void sdk_pebble_set_windows_for_testing(std::function<std::unique_ptr<platform::TopLevelWindows>()> opener) {
  if (opener) {
    windows_seam.set_for_testing(std::move(opener));
  } else {
    windows_seam.reset_for_testing();
  }
}
#endif

Status sdk_pebble_prepare(std::string_view app_key) {
  auto& cell = pebble_state();
  {
    auto guard = cell.lock.lock();
    if (!guard) return fail(guard.error());
    auto& s = cell.data;

    // The key the library was last initialised with: only the socket and the status.
    if (s.initialized && s.initialized_key == app_key) {
      // The port is copied while the lock is held; the lock is then given up early because
      // sdk_pebble_status takes it again.
      const std::uint16_t port = s.port;
      { auto released = std::move(*guard); }
      if (port == 0) {
        if (auto bound = sdk_pebble_bind_socket(); !bound) return bound;
      }
      (void)emit(pebble_events(), events::pebble_sdk_status, sdk_pebble_status());
      return {};
    }

    if (!s.library) {
      auto path = library_path();
      if (!path) return fail(path.error());
      auto library = load_pebble_library(*path);
      if (!library) return fail(library.error());
      s.dll_path = path->string();
      s.library = *library;
    }

    s.app_key = std::string(app_key);
    // Cleared before the attempt, so a failed init cannot leave an old key that would match on the
    // next call and skip initialisation.
    s.initialized_key.reset();
    // The library receives a C string, which would end at an embedded NUL and silently shorten the
    // key.
    if (app_key.find('\0') != std::string_view::npos) return fail("AppKey 包含无效字符");

    const std::int32_t code = s.library->init(s.app_key.c_str());
    pebble_log("sdk.pebble.init", "Pebble SDK InitPebbleSDK returned.",
               {{"app_key", s.app_key},
                {"return_code", code},
                {"dll_path", s.dll_path ? nlohmann::json(*s.dll_path) : nlohmann::json(nullptr)}});
    if (code != 1) return fail("InitPebbleSDK 返回 " + std::to_string(code));
    s.initialized = true;
    s.initialized_key = s.app_key;
  }
  // If this fails, the key stays recorded as initialised, so a retry with the same key skips
  // InitPebbleSDK.
  if (auto bound = sdk_pebble_bind_socket(); !bound) return bound;
  (void)emit(pebble_events(), events::pebble_sdk_status, sdk_pebble_status());
  return {};
}

SdkPebbleStatus sdk_pebble_status() {
  auto& cell = pebble_state();
  auto guard = cell.lock.lock();
  if (!guard) return SdkPebbleStatus{.error = std::string(kPebbleLockBroken)};
  return status_of(cell.data);
}

void sdk_pebble_reset_game_session() {
  auto& cell = pebble_state();
  bool payment_dropped = false;
  if (auto guard = cell.lock.lock()) {
    auto& s = cell.data;
    // Drops only this reference; a login callback that already copied the writer can finish with
    // it.
    s.game_stream.reset();
    s.login_requested = false;
    s.game_pid = 0;
    s.registered_game_pid = 0;
    // Together with the zeroed registered id, this makes pebble_registered_game wait instead of
    // returning an id from the previous run.
    s.launch_pending = true;
    s.pay_dialog_window = 0;
    // Reads and clears the flag in one step, so the loss can be logged after the lock is released.
    payment_dropped = std::exchange(s.payment_in_progress, false);
  }
  registration_changed();
  pebble_log("sdk.pebble.session", "Pebble SDK reset game socket session before launch.");
  if (payment_dropped)
    pebble_log("sdk.pebble.session", "Pebble SDK dropped a payment that had not reported its result.");
}

void sdk_pebble_register_game_process(std::uint32_t pid) {
  auto& cell = pebble_state();
  SetGameProcessIdEntry entry = nullptr;
  {
    auto guard = cell.lock.lock();
    if (!guard) return;
    cell.data.game_pid = pid;
    cell.data.registered_game_pid = pid;
    cell.data.launch_pending = false;
    if (cell.data.library) entry = cell.data.library->set_game_process_id;
  }
  // Waiters are woken before the library check, so they get the id even when no library is loaded.
  registration_changed();
  if (entry == nullptr) return;
  entry(pid);
  pebble_log("sdk.pebble.process", "Pebble SDK registered the game process.", {{"pid", pid}});
}

void sdk_pebble_request_login(bool account_change) {
  auto& cell = pebble_state();
  DoPebbleLoginEntry entry = nullptr;
  {
    auto guard = cell.lock.lock();
    if (!guard || !cell.data.library) return;
    entry = cell.data.library->login;
  }
  // Called without the state lock because the callback takes that lock, and the library may answer
  // before this call returns.
  entry(account_change ? account_change_entry : first_login_entry);
}

void sdk_pebble_login_callback(const char* raw, bool account_change) {
  const std::string text = text_or_empty(raw);
  const std::string username = split_query_pairs(text, "username");
  const std::string time = split_query_pairs(text, "time");
  const std::string fcm = split_query_pairs(text, "fcm");
  const std::string uid = split_query_pairs(text, "uid");
  const std::string token = split_query_pairs(text, "token");
  // The text holds the login token, so only lengths and separator flags are logged. The
  // field_names list is fixed and does not show which fields arrived.
  pebble_log("sdk.pebble.callback", "收到 Pebble SDK 登录回调。",
             {{"change", account_change},
              {"raw_length", text.size()},
              {"has_ampersand_fields", text.find('&') != std::string::npos},
              {"has_pipe_fields", text.find('|') != std::string::npos},
              {"username_length", username.size()},
              {"time_length", time.size()},
              {"uid_length", uid.size()},
              {"token_length", token.size()},
              {"field_names", {"username", "time", "fcm", "uid", "token"}}});

  auto& cell = pebble_state();
  std::shared_ptr<GameWriter> writer;
  if (auto guard = cell.lock.lock()) {
    cell.data.login_text = text;
    // The shared copy keeps the writer alive after the lock is released, even if a reset drops it
    // meanwhile.
    writer = cell.data.game_stream;
  }

  if (!account_change) {
    (void)emit(pebble_events(), events::pebble_sdk_login_result, PebbleSdkLoginResult{false, text});
    return;
  }
  // A blank answer to an account change is treated as a logout. The game is ended by image name,
  // not by the registered process id.
  if (trim_unicode(text).empty()) {
    platform::kill_processes_by_image_name(sdk_pebble_settings().game_image_name);
    (void)emit(pebble_events(), events::pebble_sdk_account_changed, PebbleSdkAccountChanged{true, "", std::nullopt});
    return;
  }
  // The order is fixed and an empty field keeps its place: ann, 5, empty fcm, 9 and t give
  // "ann|5||9|t".
  const std::string param = username + "|" + time + "|" + fcm + "|" + uid + "|" + token;
  sdk_pebble_send_to_game(writer, {{"gameid", kServedGameNumber}, {"param", param}, {"type", 0}});
  (void)emit(pebble_events(), events::pebble_sdk_account_changed, PebbleSdkAccountChanged{false, text, param});
}

}  // namespace vornw::shell
