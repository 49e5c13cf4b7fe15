#pragma once
// One command call from a page: its name, its payload, who made it, and the
// channel that takes its one answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornw::framework {

using Json = nlohmann::json;

class App;
class Window;

// The call's arguments: a JSON object of named arguments, or raw bytes.
struct Payload {
  std::variant<Json, std::vector<std::uint8_t>> value = Json::object();

  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(value); }
  // The JSON payload, or null for a bytes payload.
  const Json* json() const { return std::get_if<Json>(&value); }
};

// The answer channel of one call. Copies share one channel; the first answer
// wins and later ones are ignored. When the last copy goes away unanswered, the
// call is rejected with the channel's dropped text.
class Responder {
 public:
  // `sink(ok, json_text)` carries the answer to the page: ok with the reply's
  // JSON text, or not ok with the rejection as a JSON string value.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  Responder(Sink sink, std::string dropped_text);

  // Resolves the call with a JSON text ("null", "{…}", "\"id\"").
  void resolve(std::string json_text) const;
  // Rejects the call; the page's promise fails with `error` as a bare string.
  void reject(std::string_view error) const;
  bool answered() const;
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// Who made the call, as the engine reported it (never as the page claims).
// The last real input event (a mouse button or key press from the display)
// that a window's web view received: its serial within the window and when it
// came. Serial 0: none. Pages cannot make one: events a script dispatches,
// and clicks it calls, never reach the view.
struct UserInput {
  std::uint64_t serial = 0;
  std::chrono::steady_clock::time_point at{};
};

struct Caller {
  std::string window_label;   // the label of the window whose web view made the call
  std::string frame_url;      // the calling frame's URL
  bool main_frame = true;
  std::uint64_t frame_id = 0;
  // Which document of the frame made the call (the frame's documents are counted).
  std::uint64_t document_generation = 0;
  std::shared_ptr<const void> app_core;   // the running application (see App::from_caller)
  bool has_window = false;    // false when the web view belongs to no top-level window
  // The calling window's last real input when the call came.
  UserInput input;
};

struct Invocation {
  std::string name;
  Payload payload;
  Caller caller;
  Responder responder;
};

// Writes a rejection text as the JSON string value the page receives.
std::string json_string(std::string_view text);

}  // namespace vornw::framework
