// Fuzz target of Statpost's server replies: the reply text read as each
// sender reads it (with and without the token message), as the resend pass
// reads its RES, and the event properties a caller hands over as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "statpost/wire.h"

namespace statpost = vornw::statpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bool want_msg : {false, true}) {
    try {
      (void)statpost::read_reply(text, want_msg);
    } catch (const nlohmann::json::exception&) {
    }
  }
  try {
    const auto reply = nlohmann::json::parse(text);
    (void)statpost::read_int32(reply.at("RES"));
  } catch (const nlohmann::json::exception&) {
  }
  try {
    (void)statpost::record_event_properties(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
