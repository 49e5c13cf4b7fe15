// Fuzz target of the FTP client's reading of a server's replies: the input is
// a control connection's script, its pieces separated by a 0x01 byte (the
// greeting, then one piece after each command the client sends), and after
// a NUL byte what the data connection sends; a 227 reply that names
// 127,0,0,1,78,32 reaches the data peer (port 20000). Runs in a network
// namespace of its own, so that no address a reply names leaves this host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/ftp_download.h"
#include "launcher/launcher_log.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace {

vornw::fuzz::LoopbackPeer* control = nullptr;
vornw::fuzz::LoopbackPeer* data_peer = nullptr;
vornw::launcher::FTP::CFtpDownLoad* client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The launcher's log stays closed: the readers' refusals would fill it.
  vornw::launcher::GetLauncherLog().Close();
  vornw::fuzz::enter_private_network();
  control = new vornw::fuzz::LoopbackPeer(2121, vornw::fuzz::LoopbackPeer::Requests::lines, true);
  // The data connection: its one piece is sent on connect.
  data_peer = new vornw::fuzz::LoopbackPeer(20000, vornw::fuzz::LoopbackPeer::Requests::lines, true);
  vornw::launcher::FTP::FtpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(100);
  settings.reply_timeout = std::chrono::milliseconds(100);
  settings.data_timeout = std::chrono::milliseconds(100);
  client = new vornw::launcher::FTP::CFtpDownLoad(settings);
  client->retry_count = 0;
  client->retry_delay = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string local = (vornw::fuzz::scratch_dir() / "down" / "file.zip").string();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  control->serve(vornw::fuzz::split_pieces(bytes.substr(0, nul), '\x01'));
  data_peer->serve({std::string(nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1))});
  std::uint32_t written = 0;
  (void)client->Download("ftp://user:pass@127.0.0.1:2121/Patch/a(1).zip", local.c_str(), &written);
  // Every input starts on a connection of its own.
  client->Close();
  return 0;
}
