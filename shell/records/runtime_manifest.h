#pragma once
// The WebView2 runtime manifest: the remote document and the built-in copy are
// read into the same four records. They are only read, never written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/records/record.h"

namespace vornw {

struct RuntimePlatform {
  bool supported = false;
};
VORNW_RECORD(RuntimePlatform, field("supported", &R::supported));

struct RuntimePolicy {
  bool download_on_missing = false;
  std::uint32_t min_windows_build = 0;
};
VORNW_RECORD(RuntimePolicy, field("download_on_missing", &R::download_on_missing),
             field("min_windows_build", &R::min_windows_build).with_default());

// The standalone installer; reading judges only JSON kinds and ranges.
struct RuntimeArtifact {
  std::string architecture{};
  std::string channel{};
  std::string version{};
  std::string url{};
  std::string sha256{};
  std::uint64_t size_bytes = 0;
  bool available = false;
};
VORNW_RECORD(RuntimeArtifact, field("architecture", &R::architecture), field("channel", &R::channel),
             field("version", &R::version), field("url", &R::url), field("sha256", &R::sha256),
             field("size_bytes", &R::size_bytes), field("available", &R::available));

struct RuntimeManifest {
  bool enabled = false;
  std::string minimum_runtime_version{};
  RuntimePlatform platform{};
  RuntimePolicy policy{};
  std::optional<RuntimeArtifact> artifact{};
  std::string message{};
};
VORNW_RECORD(RuntimeManifest, field("enabled", &R::enabled),
             field("minimum_runtime_version", &R::minimum_runtime_version).with_default(),
             field("platform", &R::platform), field("policy", &R::policy), field("artifact", &R::artifact),
             field("message", &R::message).with_default());

// Reads a manifest from an HTTP response body or from the built-in text; the
// whole manifest or nothing. Error: the record or JSON reader text with its
// position ("missing field `enabled` at line 1 column 2"), which the runtime
// check wraps in its own message.
Result<RuntimeManifest> read_runtime_manifest(std::string_view bytes);

}  // namespace vornw
