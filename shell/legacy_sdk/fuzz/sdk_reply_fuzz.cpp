// Fuzz target of the account SDK's replies: the input is what a loopback
// server answers to the SDK requests of one call (up to three answers,
// split at NUL bytes, one for each request on the same client: status, head
// and body, read by the client's direct request as a sign-in reads it, 828
// and 829 accepted), and
// the same bytes as the partner login's callback text and as a linknode.cfg
// naming the SDK's addresses. The network namespace of its own keeps any
// redirect on this host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/legacy_sdk/http_client.h"
#include "shell/legacy_sdk/sdk_sign.h"
#include "shell/legacy_sdk/sdk_transport.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace shell = vornw::shell;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::private_http_peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = vornw::fuzz::private_http_peer();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/sdk/login";
  auto address = shell::WebAddress::parse(url);
  if (!address) std::abort();
  // One client for the input's exchanges, as for one call's.
  auto client = shell::HttpClient::build({.connect_timeout = std::chrono::milliseconds(1000),
                                          .total_timeout = std::chrono::milliseconds(3000),
                                          .user_agent = "Vorn.net/1.0",
                                          .redirects = shell::RedirectRule::same_host_https});
  if (!client) std::abort();
  auto replies = vornw::fuzz::split_pieces(bytes, '\0');
  if (replies.size() > 3) replies.resize(3);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    peer.serve({replies[i]});
    const bool post = i % 2 == 0;
    shell::SdkDirectRequest request{*address, post ? std::optional(nlohmann::json{{"InnerSource", 1}}) : std::nullopt,
                                    true};
    auto reply = shell::sdk_direct_request(*client, request);
    if (reply) (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)shell::parse_login_ticket(bytes);
  (void)shell::read_sdk_web_url(bytes, "PayLimit", "https://sdk.example.invalid/pay");
  return 0;
}
