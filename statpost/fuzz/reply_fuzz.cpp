// Fuzz target of Statpost's server replies: the input is what a loopback
// server answers to every request (status, head and body), read by the
// library's own calls: the initialisation (its token), the login report after
// it, the resend of the kept events and a custom event's report; then the
// same bytes as the event properties a caller hands over as text. Each input
// starts from empty stores, so that the events a refusal keeps do not pile
// up. The network namespace of its own keeps the requests on this host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "statpost/statpost.h"
#include "statpost/wire.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& peer = vornw::fuzz::private_http_peer();
  const fs::path data = vornw::fuzz::scratch_dir() / "ProgramData";
  fs::create_directories(data);
  ::setenv("ProgramData", data.c_str(), 1);
  ::setenv("VORNW_STATPOST_TEST_URL", ("http://127.0.0.1:" + std::to_string(peer.port()) + "/statpost").c_str(), 1);
  ::setenv("VORNW_STATPOST_TIMEOUT_MS", "3000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = vornw::fuzz::private_http_peer();
  static const fs::path stores = vornw::fuzz::scratch_dir() / "ProgramData" / "fwreport";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stores, ec)) fs::remove_all(entry.path(), ec);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  peer.serve({bytes});
  Statpost statpost(Environment::Test);
  NewInitParams params;
  params.appid = "82";
  params.account_id = "10001";
  params.device_id = "device";
  if (statpost.initialize_new(params)) (void)statpost.ReportCustomEvent("fuzz_event", nlohmann::json{{"a", 1}});
  try {
    (void)vornw::statpost::record_event_properties(bytes).dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
