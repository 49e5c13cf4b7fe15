#pragma once
// Test helper: gives the test process (and the children it starts) a runtime
// folder of its own, so that windows and named objects of tests running in
// parallel never meet. Include it in one file of a test program.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace vornw::platform::testing {

struct PrivateRuntimeDirForTesting {
  PrivateRuntimeDirForTesting() {
    // A test program started by another one shares its folder.
    if (const char* given = ::getenv("VORNW_TEST_RUNTIME_DIR"); given && *given) {
      ::setenv("XDG_RUNTIME_DIR", given, 1);
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "vornw-run-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      dir = pattern;
      ::chmod(dir.c_str(), 0700);
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      ::setenv("VORNW_TEST_RUNTIME_DIR", dir.c_str(), 1);
    }
  }
  ~PrivateRuntimeDirForTesting() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

inline PrivateRuntimeDirForTesting private_runtime_dir_for_testing;

}  // namespace vornw::platform::testing
