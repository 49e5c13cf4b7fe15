#pragma once
// Helpers for the launcher's tests: temporary folders, whole files, running a
// tool, forked children and the program folder the process log opens in.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "launcher/update_xml.h"

namespace vornw::launcher::testing {

using vornw::testing::as_nobody;
using vornw::testing::in_child;
using vornw::testing::put;
using vornw::testing::run;
using vornw::testing::RunResult;
using vornw::testing::slurp;

class TempDir : public vornw::testing::TempDir {
 public:
  TempDir() : vornw::testing::TempDir("vornw-launcher-") {}
  // The folder as a launcher folder text, with its trailing separator.
  std::string folder() const { return path().string() + "/"; }
};

// Debian's python3 with a script and its arguments.
inline RunResult run_python(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{VORNW_TEST_PYTHON3, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// `n` bytes of a Mersenne twister started from `seed`.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The file names of a file list, in its order.
inline std::vector<std::string> file_names(const FileList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.FileName);
  return out;
}

// `n` bytes of a xorshift sequence started from `seed`: file content that
// no compression or coincidence makes short work of.
inline std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  unsigned x = seed * 2654435761u + 7;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 8);
  }
  return bytes;
}

// The program folder of this test process: a temporary folder of its own, so
// that the process log never lands beside the test program.
const std::filesystem::path& program_folder();

}  // namespace vornw::launcher::testing
