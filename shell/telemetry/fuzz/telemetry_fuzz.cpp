// Fuzz target of the shell telemetry's readers of outside bytes: the first
// byte chooses the telemetry server's reply (what a loopback server answers
// to a post made with curl, read as a post's answer is read; the network
// namespace of its own keeps it on this host),
// the queue store data.db or the session store usercache.db (as a crash or a
// full disk may leave them), and the rest is the bytes. The stores lie in the
// program folder's cache/fwreport, here beside this program; each input
// starts from an empty folder, so that the set-aside copies of unreadable
// queues do not pile up.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/telemetry/curl_post.h"
#include "shell/telemetry/telemetry_config.h"
#include "shell/telemetry/telemetry_store.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace fs = std::filesystem;
namespace shell = vornw::shell;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::private_http_peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto& peer = vornw::fuzz::private_http_peer();
      peer.serve({std::string(bytes)});
      static const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/auth/report";
      auto posted = shell::post_json_with_curl(url, nlohmann::json{{"event_name", "fuzz"}}, "token");
      if (!posted) return 0;
      auto reply = shell::parse_server_response(*posted);
      if (reply) (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return 0;
    }
    case 1: {
      static const auto folder = shell::telemetry_cache_dir();
      if (!folder) std::abort();
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*folder, ec)) fs::remove_all(entry.path(), ec);
      vornw::fuzz::write_file(*folder / "data.db", bytes);
      static const shell::TelemetrySettings settings;
      auto queue = shell::load_pending_events(settings);
      if (queue) (void)shell::pending_events_text(*queue);
      return 0;
    }
    default: {
      static const auto folder = shell::telemetry_cache_dir();
      if (!folder) std::abort();
      vornw::fuzz::write_file(*folder / "usercache.db", bytes);
      auto session = shell::read_user_cache();
      if (session && *session) (void)shell::user_cache_text(**session);
      return 0;
    }
  }
}
