// Fuzz target of the HTTP downloader's reading of a server's answer: the
// input is what a loopback server answers to the request (redirects are not
// followed), downloaded into a file. Runs in a network namespace of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/inet_download.h"
#include "launcher/launcher_log.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace {

vornw::fuzz::LoopbackPeer* peer = nullptr;
vornw::launcher::CINetDownLoad* downloader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The launcher's log stays closed: the readers' refusals would fill it.
  vornw::launcher::GetLauncherLog().Close();
  vornw::fuzz::enter_private_network();
  peer = new vornw::fuzz::LoopbackPeer(0, vornw::fuzz::LoopbackPeer::Requests::http_heads, false);
  vornw::launcher::InetDownloadSettings settings;
  settings.header_timeout = std::chrono::milliseconds(1000);
  settings.stall_time = std::chrono::seconds(1);
  downloader = new vornw::launcher::CINetDownLoad(settings);
  if (!downloader->Init()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/Patch/a b\\file.xml";
  static const std::string local = (vornw::fuzz::scratch_dir() / "down" / "file.xml").string();
  peer->serve({std::string(reinterpret_cast<const char*>(data), size)});
  std::uint32_t written = 0;
  const std::uint32_t result = downloader->Download(url.c_str(), local.c_str(), &written);
  if (result == vornw::launcher::kInetOpenTimedOut && !downloader->Init()) __builtin_trap();
  return 0;
}
