// Fuzz target of the runtime installer's download: the first byte says how
// many bytes of a partial file lie on disk already (none, or 100 of them),
// the rest is what a loopback server answers to every request (a redirect to
// loopback HTTP comes back to it; one elsewhere is refused, and the network
// namespace of its own keeps anything from leaving this host), read by the
// installer's own download: the resume's Range and Content-Range, the
// restart after 416, the body up to the installer's size and its check.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/webview_runtime/runtime_installer.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::private_http_peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = vornw::fuzz::private_http_peer();
  if (size == 0) return 0;
  static const fs::path dir = vornw::fuzz::scratch_dir() / "runtime";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  if (data[0] & 1) vornw::fuzz::write_file(dir / vornw::shell::kRuntimeInstallerPartName, std::string(100, 'P'));
  peer.serve({std::string(reinterpret_cast<const char*>(data) + 1, size - 1)});
  vornw::RuntimeArtifact artifact;
  artifact.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/runtime/installer.exe";
  artifact.size_bytes = 4096;
  artifact.sha256 = std::string(64, '0');
  artifact.available = true;
  vornw::shell::WebviewRuntimeSettings settings;
  settings.download_connect_timeout = std::chrono::milliseconds(1000);
  settings.download_request_timeout = std::chrono::milliseconds(3000);
  (void)vornw::shell::download_runtime_installer(dir, artifact, settings);
  return 0;
}
