#pragma once
// The game's real-name checks (message types 2001 and 2002), forwarded to the
// partner portal's real-name service and answered on the asking connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/form_encode.h"

namespace vornw::shell {

class GameWriter;
class PebbleLogBudget;

// The real-name requests of one game connection, answered in the order they
// came by one responder thread, which runs while requests wait. At most
// kRealnameWaitLimit wait: a further one holds the connection's reader until
// the responder takes the next, so a peer cannot pile up work or threads.
inline constexpr std::size_t kRealnameWaitLimit = 16;
class RealnameQueue {
 public:
  explicit RealnameQueue(std::shared_ptr<GameWriter> writer);
  ~RealnameQueue();
  RealnameQueue(const RealnameQueue&) = delete;
  RealnameQueue& operator=(const RealnameQueue&) = delete;

  // Logs the request through the connection's budget and queues it; starts
  // the responder when none runs.
  void dispatch(std::int64_t type, const nlohmann::json& message, PebbleLogBudget& lines);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The longest reply body the service may give; a longer one fails the exchange.
inline constexpr std::size_t kRealnameReplyLimit = 64 * 1024;

// One exchange with the service, run to its end; every failure is folded into
// the response {code, data, message, type}: code -1 and "实名服务请求失败" when
// no answer came, the status is not 2xx, or the body is longer than
// kRealnameReplyLimit, cut off or not the service's reply (one JSON object
// naming no member twice; an integer `code`, a string `message`, `data` an
// object with integers `cert`, `reconfirm`, `status` and a string `desc`,
// each of them where present, missing ones giving 0 or the empty text).
nlohmann::json sdk_pebble_realname_request(std::int64_t type, const nlohmann::json& message,
                                           const std::string& login_text, const std::string& app_key);

// application/x-www-form-urlencoded over RFC 3986's unreserved marks: UTF-8,
// space '+'.
inline std::string realname_form_encode(std::string_view text) { return form_encode(text, "-._~"); }

}  // namespace vornw::shell
