#pragma once
// Helpers shared by the platform layer's tests: temporary folders, whole-file access,
// running a tool and dropping root privileges in a child.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/test_support.h"

namespace vornw::platform::testing {

using vornw::testing::as_nobody;
using vornw::testing::put;
using vornw::testing::slurp;

class TempDir : public vornw::testing::TempDir {
 public:
  TempDir() : vornw::testing::TempDir("vornw-platform-") {}
};

// Runs a shell command line (test fixtures only) and gives its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Debian's Python, which starts faster than a wrapper earlier in PATH.
inline std::string python_program() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace vornw::platform::testing
