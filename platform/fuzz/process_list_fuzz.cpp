// Fuzz target of the process list's reading of /proc: each line of the input
// is one process folder ("name\x01comm\x01exe target\x01stat"), made in a
// folder that stands for /proc (any account sets its processes' names and
// executable names), then listed, looked up and counted as the shell does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process_list.h"
#include "testkit/fuzz/fuzz_support.h"
#include "testkit/fuzz/loopback_peer.h"

namespace fs = std::filesystem;
namespace platform = vornw::platform;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_proc_folder_for_testing((vornw::fuzz::scratch_dir() / "proc").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path proc = vornw::fuzz::scratch_dir() / "proc";
  std::error_code ec;
  fs::remove_all(proc, ec);
  fs::create_directories(proc);
  const auto lines = vornw::fuzz::split_pieces(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  std::string first_comm;
  for (std::size_t i = 0; i < lines.size() && i < 16; ++i) {
    auto fields = vornw::fuzz::split_pieces(lines[i], '\x01');
    fields.resize(4);
    const std::string& name = fields[0];
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.size() > 200)
      continue;
    const fs::path folder = proc / name;
    if (!fs::create_directory(folder, ec)) continue;
    vornw::fuzz::write_file(folder / "comm", fields[1]);
    vornw::fuzz::write_file(folder / "stat", fields[3]);
    if (!fields[2].empty() && fields[2].find('\0') == std::string::npos) ::symlink(fields[2].c_str(), (folder / "exe").c_str());
    if (first_comm.empty()) first_comm = fields[1];
  }
  (void)platform::read_process_list();
  (void)platform::read_process_list_with_unreadable();
  (void)platform::is_process_running(first_comm);
  (void)platform::is_process_alive(static_cast<int>(size));
  return 0;
}
