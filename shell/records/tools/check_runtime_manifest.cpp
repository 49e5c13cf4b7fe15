// Reads a runtime manifest file with the manifest records. Used to check a
// built-in manifest text as a test:
//   check_runtime_manifest <manifest.json>
//     exit 0 when it reads, else 1 with the reading error;
//   check_runtime_manifest --expect-refusal <error> <manifest.json>
//     exit 0 only when reading fails with exactly <error>, else 1.
// A file that cannot be read exits 2 either way, so that a refusal check
// never passes for a missing file.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "shell/records/runtime_manifest.h"

int main(int argc, char** argv) {
  const bool expect_refusal = argc == 4 && std::string_view(argv[1]) == "--expect-refusal";
  if (argc != 2 && !expect_refusal) {
    std::fprintf(stderr, "usage: %s [--expect-refusal <error>] <manifest.json>\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  auto bytes = vornw::platform::read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", path, bytes.error().c_str());
    return 2;
  }
  auto manifest = vornw::read_runtime_manifest(*bytes);
  if (expect_refusal) {
    if (manifest) {
      std::fprintf(stderr, "%s: read, but the refusal \"%s\" was expected\n", path, argv[2]);
      return 1;
    }
    if (manifest.error() != argv[2]) {
      std::fprintf(stderr, "%s: refused with \"%s\", not \"%s\"\n", path, manifest.error().c_str(), argv[2]);
      return 1;
    }
    std::printf("%s: refused as expected: %s\n", path, argv[2]);
    return 0;
  }
  if (!manifest) {
    std::fprintf(stderr, "%s: %s\n", path, manifest.error().c_str());
    return 1;
  }
  std::printf("%s: enabled=%d artifact=%s\n", path, manifest->enabled ? 1 : 0,
              manifest->artifact ? manifest->artifact->version.c_str() : "none");
  return 0;
}
