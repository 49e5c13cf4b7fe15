// Fuzz target of the runtime installer download's reading of a server's
// answer: the input is what a loopback server answers to every request (a
// redirect to loopback HTTP comes back to it; one elsewhere is refused, and
// the network namespace of its own keeps anything from leaving this host),
// its head read as the download reads it: status, Content-Range against the
// bytes on disk, the body up to the installer's size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/webview_runtime/runtime_http.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace {

vornw::fuzz::LoopbackPeer* peer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::enter_private_network();
  peer = new vornw::fuzz::LoopbackPeer(0, vornw::fuzz::LoopbackPeer::Requests::http_heads, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/runtime/installer.exe";
  peer->serve({std::string(reinterpret_cast<const char*>(data), size)});
  constexpr std::uint64_t kOnDisk = 100, kInstallerSize = 4096;
  vornw::shell::RuntimeHttpRequest request;
  request.url = url;
  request.connect_timeout = std::chrono::milliseconds(1000);
  request.request_timeout = std::chrono::milliseconds(3000);
  request.range = "bytes=100-";
  std::uint64_t position = 0;
  vornw::shell::RuntimeHttpHooks hooks;
  hooks.wants_body = [&](const vornw::shell::RuntimeHttpHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    if (head.status == 206 && vornw::shell::content_range_start(head.content_range) != kOnDisk) return false;
    position = head.status == 206 ? kOnDisk : 0;
    return true;
  };
  hooks.body = [&](std::string_view piece) {
    if (position + piece.size() > kInstallerSize) return false;
    position += piece.size();
    return true;
  };
  (void)vornw::shell::runtime_http_get(request, hooks);
  return 0;
}
