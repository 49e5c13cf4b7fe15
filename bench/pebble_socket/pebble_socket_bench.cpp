// The game socket's reader (cutting the stream, decoding, parsing and
// dispatching each message) over 64 MiB of small messages read 8 KiB at a
// time, and over one 1 MiB message arriving byte by byte, beside `jq -c .`
// reading the same bytes from a file in the same run.
// Usage: bench_pebble_socket [MiB of small messages]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_report.h"
#include "shell/sdk_pebble/sdk_pebble_realname.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The reader's work for the whole text, `chunk` bytes per read.
double reader_seconds(const std::string& bytes, std::size_t chunk, std::size_t& messages) {
  const auto start = Clock::now();
  vornw::shell::PebbleMessageFramer framer;
  vornw::shell::GameConnection connection(nullptr);  // the bench sends no real-name message
  messages = 0;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto fed = framer.feed(std::string_view(bytes).substr(at, chunk));
    for (const auto& m : fed.messages) vornw::shell::sdk_pebble_handle_game_message(m, connection);
    messages += fed.messages.size();
  }
  return seconds_since(start);
}

double jq_seconds(const fs::path& file) {
  const auto start = Clock::now();
  const std::string command = "jq -c . < '" + file.string() + "' > /dev/null";
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "jq failed: %d\n", rc);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 64;
  std::string pattern = (fs::temp_directory_path() / "vornw-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());

  // Small messages of the kinds a game sends (types the reader ignores, so
  // that nothing else runs), with strings holding braces and escapes.
  std::string small;
  for (int i = 0; small.size() < mib * 1024 * 1024; ++i)
    small += R"({"type":7,"data":{"goodsname":"宝石 \"}\" )" + std::to_string(i) +
             R"(","money":6,"server":"s1","gamepid":4242}})";
  // One message just under the reader's limit.
  std::string big = R"({"type":7,"blob":")";
  big += std::string(vornw::shell::kPebbleMessageLimit - big.size() - 2, 'x');
  big += "\"}";

  struct Run {
    const char* figure;
    const std::string* bytes;
    std::size_t chunk;
    const char* file;
  };
  int failures = 0;
  for (const Run& run : {Run{"64 MiB of small messages, 8 KiB reads (jq -c .)", &small, 8192, "small.json"},
                         Run{"one 1 MiB message byte by byte (jq -c .)", &big, 1, "big.json"}}) {
    std::ofstream(root / run.file, std::ios::binary) << *run.bytes;
    std::size_t messages = 0;
    const double ours = reader_seconds(*run.bytes, run.chunk, messages);
    const double peer = jq_seconds(root / run.file);
    std::printf("%s: %zu messages, reader %.3f s, jq %.3f s\n", run.figure, messages, ours, peer);
    if (messages == 0) ++failures;
    vornw::bench::report_figure("bench/pebble_socket", run.figure, ours, peer, "s", "<= 1.00");
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
