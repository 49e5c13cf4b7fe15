#pragma once
// The partner portal SDK's process-wide state: the library, the app key it
// was initialised with, the local game socket and the current game. One lock
// guards it ("Pebble SDK 状态锁损坏" once a holder failed); it is never held
// while the library's login or pay entry points run, a socket is written or an
// event is emitted.
//
// Log lines, events and settings come from the host kept by
// sdk_pebble_bind_host (the module's commands bind the application's); until
// one is kept, log lines and events are skipped and the settings are the
// defaults.
//
// Settings (environment, read once when the shell sets up into the settings
// object the application holds; the bound host gives them):
//   VORNW_PEBBLE_REALNAME_URL              the partner portal's real-name service
//                                          (http or https; default http://realname.pebble-portal.net)
//   VORNW_PEBBLE_REALNAME_CONNECT_TIMEOUT_MS  its connection time limit (default 10000)
//   VORNW_PEBBLE_REALNAME_TIMEOUT_MS       the time limit of one whole exchange (default 30000)
//   VORNW_PEBBLE_PLACEMENT_INTERVAL_MS     the pause between the pay dialog placement's
//                                          100 attempts (default 50)
//   VORNW_PEBBLE_MAX_CONNECTIONS           game connections served at once (default 4)
//   VORNW_PEBBLE_REGISTRATION_WAIT_MS      how long a connection arriving while a partner
//                                          launch has not registered the game's process
//                                          yet waits for it (default 5000)
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/command_set/events.h"
#include "shell/records/reply_records.h"

namespace vornw::shell {

// The settings of the real-name exchange, the placement and the game socket.
struct SdkPebbleSettings {
  std::string realname_base_url = "http://realname.pebble-portal.net";
  long realname_connect_timeout_ms = 10000;
  long realname_timeout_ms = 30000;
  std::string game_image_name = "Ardent.exe";
  long placement_interval_ms = 50;
  // Game connections served at once (VORNW_PEBBLE_MAX_CONNECTIONS); a new
  // connection of the game while every place is held closes the oldest. Only
  // the game's own process tree is served, with no time limit: it may stay
  // silent for minutes between a payment and its result.
  long max_game_connections = 4;
  // How long a connection that arrives after a partner launch reset the
  // session, but before the launch registered the game's process, waits for
  // the registration (VORNW_PEBBLE_REGISTRATION_WAIT_MS).
  long registration_wait_ms = 5000;

  static SdkPebbleSettings from_environment();
};

// Where the SDK's log lines and events go, and where its settings come from.
class SdkPebbleHost {
 public:
  virtual ~SdkPebbleHost() = default;
  // The settings in force.
  virtual SdkPebbleSettings settings() const = 0;
  // Where the SDK's events go (a refusal is dropped).
  virtual EventSink& events() = 0;
  // An info line of the diagnostic log.
  virtual void log(std::string_view category, std::string_view message, nlohmann::json details) = 0;
};

// Keeps the first host given for the process; later calls change nothing.
void sdk_pebble_bind_host(std::shared_ptr<SdkPebbleHost> host);

// Loads and initialises the library for `app_key` and opens the game socket;
// the key that is already initialised only binds a socket not yet bound and
// reports the status again. Sends events::pebble_sdk_status on success. Errors:
// "Pebble SDK 状态锁损坏", "无法加载 {path}（错误码 {cause}）",
// "PCPebbleSDK.dll 缺少导出函数 {name}", "AppKey 包含无效字符",
// "InitPebbleSDK 返回 {code}", "Pebble 本地通信端口 82-182 均不可用".
Status sdk_pebble_prepare(std::string_view app_key);

// A snapshot of the SDK's state taken under its lock. With a broken lock:
// nothing available, nothing initialised, port 0, and `error` "Pebble SDK 状态锁损坏".
SdkPebbleStatus sdk_pebble_status();

// Forgets the game side of the session before a new game starts (its socket
// writer, its login mark, its process id, the placed pay dialog, a payment
// still waiting for its result).
void sdk_pebble_reset_game_session();

// Records the running game's process id and hands it to the SDK library.
void sdk_pebble_register_game_process(std::uint32_t pid);

// Starts a library login: a first login or an account change the game asked
// for. Does nothing before the library is loaded.
void sdk_pebble_request_login(bool account_change);

// Handles the text of a login callback (null counts as empty).
void sdk_pebble_login_callback(const char* text, bool account_change);

}  // namespace vornw::shell
