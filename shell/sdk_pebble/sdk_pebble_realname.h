#pragma once
// The game's real-name checks (message types 2001 and 2002), forwarded to the
// partner portal's real-name service and answered on the asking connection.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/form_encode.h"

namespace vornw::shell {

class GameWriter;

// Logs the request and starts its responder thread; returns at once.
void sdk_pebble_dispatch_realname(std::int64_t type, const nlohmann::json& message,
                                  const std::shared_ptr<GameWriter>& writer);

// One exchange with the service, run to its end; every failure is folded into
// the response {code, data, message, type} (code -1 when no answer came).
nlohmann::json sdk_pebble_realname_request(std::int64_t type, const nlohmann::json& message,
                                           const std::string& login_text, const std::string& app_key);

// application/x-www-form-urlencoded over RFC 3986's unreserved marks: UTF-8,
// space '+'.
inline std::string realname_form_encode(std::string_view text) { return form_encode(text, "-._~"); }

}  // namespace vornw::shell
