// Fuzz target of the experience-server access check: the input is what a
// loopback server answers to the check's request (status, head and body),
// read by the check itself. The check goes over plain HTTP to the test host
// when the program folder's linknode.cfg says test=1; this program's folder
// gets that file once (the same text for every run, written whole). The
// network namespace of its own keeps the request on this host.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "shell/game_launch/experience_access.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vornw::fuzz::private_http_peer();
  auto program = vornw::platform::program_dir();
  if (!program) std::abort();
  const fs::path part = vornw::fuzz::scratch_dir() / "linknode.cfg";
  vornw::fuzz::write_file(part, "[WebUrl]\r\ntest=1\r\n");
  fs::copy_file(part, *program / "linknode.cfg.part", fs::copy_options::overwrite_existing);
  fs::rename(*program / "linknode.cfg.part", *program / "linknode.cfg");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = vornw::fuzz::private_http_peer();
  peer.serve({std::string(reinterpret_cast<const char*>(data), size)});
  vornw::shell::ExperienceAccessSettings settings;
  settings.test_host = "127.0.0.1:" + std::to_string(peer.port());
  settings.access_host = settings.test_host;
  settings.token = "0123456789abcdef0123456789abcdef";
  settings.timeout = std::chrono::milliseconds(3000);
  (void)vornw::shell::check_experience_access(settings, "10001");
  return 0;
}
