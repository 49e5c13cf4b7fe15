// Fuzz target of the real-name bridge's reading of the service's reply: the
// input is what a loopback server answers (status line, head and body) to the
// bridge's request, in a network namespace of its own; the response the game
// would get must be the game's response shape whatever the reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/sdk_pebble/sdk_pebble_realname.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace {

using namespace vornw::shell;
using nlohmann::json;

vornw::fuzz::LoopbackPeer* peer = nullptr;

class QuietHost final : public SdkPebbleHost, public EventSink {
 public:
  SdkPebbleSettings settings() const override {
    SdkPebbleSettings s;
    s.realname_base_url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/pebble";
    s.realname_connect_timeout_ms = 500;
    s.realname_timeout_ms = 1000;
    return s;
  }
  EventSink& events() override { return *this; }
  vornw::Status send(std::string_view, EventTarget, std::string) override { return {}; }
  void log(std::string_view, std::string_view, json) override {}
};

bool is_response(const json& r, std::int64_t type) {
  if (!r.is_object() || r.size() != 4 || !r["code"].is_number_integer() || !r["message"].is_string() ||
      r["type"] != type || !r["data"].is_object())
    return false;
  const json& d = r["data"];
  if (d.empty()) return r["code"] == -1;
  return d.size() == 4 && d["cert"].is_number_integer() && d["desc"].is_string() &&
         d["reconfirm"].is_number_integer() && d["status"].is_number_integer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::enter_private_network();
  peer = new vornw::fuzz::LoopbackPeer(0, vornw::fuzz::LoopbackPeer::Requests::http_heads, false);
  sdk_pebble_bind_host(std::make_shared<QuietHost>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  peer->serve({std::string(reinterpret_cast<const char*>(data), size)});
  // The query and the submission read their replies alike; the input's
  // length picks one, so both requests are made.
  const std::int64_t type = size % 2 == 0 ? 2001 : 2002;
  const json message = {{"type", type}, {"data", {{"realname", "张三"}, {"idcard", "110"}}}};
  const json response = sdk_pebble_realname_request(type, message, "uid=9&username=u&time=1&token=t", "app");
  if (!is_response(response, type)) __builtin_trap();
  return 0;
}
