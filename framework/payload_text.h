#pragma once
// The JSON text of a command's payload as a JSON value. An integer literal
// wider than 64 bits keeps every digit (as base/json_describe.h's big integer)
// instead of turning into a float, so an integer argument can name it in its
// refusal.
#include <string_view>

#include "framework/invocation.h"

namespace vornw::framework {

// Throws nlohmann::json::exception when the text is not one JSON value.
Json parse_payload_text(std::string_view text);

}  // namespace vornw::framework
