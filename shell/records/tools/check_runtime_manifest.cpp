// Reads a runtime manifest file with the manifest records and exits 0 when it
// reads, else prints the reading error and exits 1. Used to check a built-in
// manifest text as a test.
#include <cstdio>

#include "platform/atomic_file.h"
#include "shell/records/runtime_manifest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <manifest.json>\n", argv[0]);
    return 2;
  }
  auto bytes = vornw::platform::read_file(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], bytes.error().c_str());
    return 1;
  }
  auto manifest = vornw::read_runtime_manifest(*bytes);
  if (!manifest) {
    std::fprintf(stderr, "%s: %s\n", argv[1], manifest.error().c_str());
    return 1;
  }
  std::printf("%s: enabled=%d artifact=%s\n", argv[1], manifest->enabled ? 1 : 0,
              manifest->artifact ? manifest->artifact->version.c_str() : "none");
  return 0;
}
