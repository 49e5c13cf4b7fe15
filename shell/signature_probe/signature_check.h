#pragma once
// The publisher-signature check of the client executable: runs the signature
// probe program as a child, reads its one JSON line and caches the result per
// executable path while the file is unchanged (same size, inode, modification
// and change time).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/records/catalog_records.h"

namespace vornw::shell {

// The game's publisher, as the signer's subject names it.
inline constexpr std::string_view kExpectedPublisher = "上海沃恩网络科技有限公司";

struct SignatureProbeResult {
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> subject;
  std::optional<std::string> signing_date;
  bool valid = false;
  bool cache_hit = false;
  bool publisher_matched = false;
};

// Where the probe and the trusted roots are, and how long a probe may run:
// the module's settings, made once when the shell sets up and handed to the
// check by its caller.
struct SignatureProbeSettings {
  std::filesystem::path program;
  std::filesystem::path trusted_roots;
  std::chrono::milliseconds timeout{60'000};

  // `vornw-signature-probe` in the program folder; as roots the file
  // VORNW_TRUSTED_ROOTS names, else the program folder's `trusted-roots.pem`
  // when it exists, else the system's CA bundle
  // (/etc/ssl/certs/ca-certificates.crt), as Windows trusts its root store.
  static SignatureProbeSettings from_environment();
};

// Checks the executable's signature (from the cache when the file is unchanged
// and the entry is either good or younger than 15 seconds on the monotonic
// clock of base/clock.h). Never fails:
// problems end in status "ProbeFailed" with one of "无法运行签名校验: {}",
// "签名校验超时（{} 秒），已终止。", "签名校验退出 {}: {}", "签名校验未返回结果",
// "无法解析签名校验结果: {}". The probe runs as the settings say.
SignatureProbeResult check_client_signature(const SignatureProbeSettings& settings,
                                            const std::filesystem::path& executable);

// The same check of one file, always by a fresh probe run and never stored:
// for a sealed copy about to start (its path_for_children()).
SignatureProbeResult probe_signature_uncached(const SignatureProbeSettings& settings,
                                              const std::filesystem::path& file);

// Drops the cached result of the folder's Ardent.exe; nothing on a broken lock.
void forget_client_signature(std::string_view folder);

// Whether the subject has exactly one organisation (O) attribute and it is
// the expected publisher's name as a whole (exact bytes); a common name (CN)
// naming the publisher does not count. The subject is read as the probe
// writes it ("CN=…, O=…, C=…", values holding a separator quoted).
bool matches_expected_publisher(std::string_view subject);

// The fields of a candidate that carry the result.
void copy_signature_result(const SignatureProbeResult& result, LegacyInstallCandidate& candidate);

#ifdef VORNW_TESTING
// Marks the cache lock broken, as a failed holder would; false restores it.
void set_signature_cache_broken_for_testing(bool broken);
#endif

}  // namespace vornw::shell
