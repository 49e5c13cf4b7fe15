/*
 * Answers whether an executable carries the publisher's valid signature by running the probe
 * program and reading its JSON report. check_client_signature looks in a process-wide cache first,
 * runs the probe on a miss and stores the result; probe_signature_uncached goes straight to the
 * probe. Both end in run_probe, which turns every failure it meets into a "ProbeFailed" result,
 * and read_report, which fills gaps in the report from the status and subject. The cache is
 * touched only under its lock, and when the lock is broken the checks go on without it.
 */
#include "shell/signature_probe/signature_check.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/breakable_lock.h"
#include "base/clock.h"
#include "base/env_settings.h"
#include "base/monotonic_clock.h"
#include "base/utf.h"
#include "platform/process.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/records/json_text.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

// How long a result that is not good may be reused, so that a repaired client or a passing probe
// failure is noticed soon.
constexpr std::chrono::seconds kShortLived{15};
constexpr const char* kSystemTrustedRoots = "/etc/ssl/certs/ca-certificates.crt";

// What tells an unchanged file: mtime alone can be set back, ctime cannot.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  // One differing field is enough to make a cached result stale.
  bool operator==(const FileIdentity&) const = default;
};

struct CacheEntry {
  // Monotonic, so setting the wall clock does not change an entry's age.
  MonotonicTime stored_at;
  FileIdentity file;
  SignatureProbeResult result;
};

struct SignatureCache {
  // Held by pointer so that the testing hook can put a new lock in place of a broken one. It
  // guards `entries`.
  std::unique_ptr<BreakableLock> lock = std::make_unique<BreakableLock>("签名缓存锁已损坏。");
  std::map<std::string, CacheEntry> entries;
};

SignatureCache& cache() {
  static SignatureCache instance;
  return instance;
}

// None when the file cannot be examined; the check then neither reads nor fills the cache.
std::optional<FileIdentity> identify(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// `valid` and `publisher_matched` keep their false defaults, so a failed probe never passes as a
// good signature.
SignatureProbeResult probe_failed(std::string error) {
  SignatureProbeResult result;
  result.status = "ProbeFailed";
  result.error = std::move(error);
  return result;
}

std::string exit_status_text(int code) {
  auto bits = static_cast<std::uint32_t>(code);
  // Codes with the top bit set read as negative numbers, so they are shown in hex: -1 becomes
  // "exit code: 0xffffffff", while 3 stays "exit code: 3".
  if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
  return fmt::format("exit code: {}", code);
}

std::optional<std::string> text_of(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  // A value of another type counts as absent; asking the JSON library for a string there would
  // throw.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SignatureProbeResult read_report(const nlohmann::json& value) {
  SignatureProbeResult result;
  // The status is set on every path, which the dereference below relies on. JSON that is no
  // object, such as [], ends with an empty status and both verdicts false.
  result.status = value.is_object() ? text_of(value, "Status").value_or("") : "";
  if (!value.is_object()) return result;
  result.subject = text_of(value, "Subject");
  auto valid = value.find("Valid");
  // Either sign is enough: Status "VALID" with Valid false still counts as valid.
  result.valid = (valid != value.end() && valid->is_boolean() && valid->get<bool>()) ||
                 ascii_iequals(*result.status, "valid");
  auto matched = value.find("Matched");
  if (matched != value.end() && matched->is_boolean() && matched->get<bool>()) {
    result.publisher_matched = true;
  } else {
    // A Matched that is false or missing is not final: the subject is read here and can still
    // match.
    result.publisher_matched = result.subject && matches_expected_publisher(*result.subject);
  }
  if (auto date = text_of(value, "SignedAt")) {
    std::string_view trimmed = trim_unicode(*date);
    // Looks at the length and the two dashes: "2024-01-02" is kept, "2024/01/02" is dropped and
    // leaves no date.
    if (trimmed.size() == 10 && trimmed[4] == '-' && trimmed[7] == '-') result.signing_date = std::string(trimmed);
  }
  result.error = text_of(value, "Error");
  return result;
}

SignatureProbeResult run_probe(const SignatureProbeSettings& settings, const fs::path& executable) {
  platform::ProcessOptions options;
  options.program = settings.program;
  options.args = {"--file", executable.string(), "--expected-publisher", std::string(kExpectedPublisher),
                  "--trusted-roots", settings.trusted_roots.string()};
  auto run = platform::run_process(options, settings.timeout);
  if (!run) return probe_failed(fmt::format("无法运行签名校验: {}", run.error()));
  // Tested before the exit code, because the code of a terminated probe says nothing about the
  // signature.
  if (run->timed_out) {
    // Whole seconds, rounded down: a timeout of 300 ms is reported as 0.
    return probe_failed(fmt::format("签名校验超时（{} 秒），已终止。",
                                    std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count()));
  }
  if (run->exit_code != 0) {
    return probe_failed(
        fmt::format("签名校验退出 {}: {}", exit_status_text(run->exit_code), trim_unicode(sanitize_utf8(run->err))));
  }
  // Kept in a variable of its own because `trimmed` is a view into it.
  std::string out = sanitize_utf8(run->out);
  std::string_view trimmed = trim_unicode(out);
  if (trimmed.empty()) return probe_failed("签名校验未返回结果");
  auto value = parse_json(trimmed);
  if (!value) return probe_failed(fmt::format("无法解析签名校验结果: {}", value.error()));
  return read_report(*value);
}

// The roots the machine trusts, unless the environment names a file or the
// program folder brings its own.
fs::path default_trusted_roots(const std::optional<fs::path>& program_folder) {
  if (auto file = env_text("VORNW_TRUSTED_ROOTS")) return *file;
  if (program_folder) {
    std::error_code ec;
    fs::path own = *program_folder / "trusted-roots.pem";
    // With the error code overload a folder that cannot be examined does not throw; the system
    // bundle is used instead.
    if (fs::exists(own, ec)) return own;
  }
  return kSystemTrustedRoots;
}

// The attributes of a subject written "CN=…, O=…, C=…": each key with its
// value, a quoted value (a separator inside, a quote doubled) unquoted.
std::vector<std::pair<std::string, std::string>> subject_attributes(std::string_view subject) {
  // A list and not a map, so that a repeated key stays visible to matches_expected_publisher,
  // which counts them.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < subject.size()) {
    while (at < subject.size() && subject[at] == ' ') ++at;
    const std::size_t equals = subject.find('=', at);
    // A rest without '=' ends the reading; the attributes found before it are kept.
    if (equals == std::string_view::npos) break;
    std::string key(subject.substr(at, equals - at));
    std::string value;
    at = equals + 1;
    if (at < subject.size() && subject[at] == '"') {
      // Starts after the opening quote. The text "A ""B"", C" yields A "B", C: each doubled quote
      // adds one and skips its twin, the comma is plain text, and the single quote at the end
      // stops the loop.
      for (++at; at < subject.size(); ++at) {
        if (subject[at] != '"') {
          value += subject[at];
        } else if (at + 1 < subject.size() && subject[at + 1] == '"') {
          value += '"';
          ++at;
        } else {
          ++at;
          break;
        }
      }
      // Whatever stands between the closing quote and the next comma is skipped.
      const std::size_t comma = subject.find(',', at);
      at = comma == std::string_view::npos ? subject.size() : comma + 1;
    } else {
      const std::size_t comma = subject.find(',', at);
      const std::size_t end = comma == std::string_view::npos ? subject.size() : comma;
      // Runs up to the next comma: "CN=a, O=b" gives CN with a, then O with b once the blank is
      // skipped.
      value = std::string(subject.substr(at, end - at));
      at = comma == std::string_view::npos ? subject.size() : comma + 1;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Must equal the path string that check_client_signature uses as its key, or forgetting misses the
// entry. "/g" and "/g/" both become "/g/Ardent.exe".
std::string cache_key(std::string_view folder) { return strip_trailing_separators(folder) + "/Ardent.exe"; }

}  // namespace

SignatureProbeSettings SignatureProbeSettings::from_environment() {
  SignatureProbeSettings settings;
  auto dir = program_dir();
  // Without a known program folder this is the bare program name.
  settings.program = (dir ? *dir : fs::path()) / "vornw-signature-probe";
  settings.trusted_roots = default_trusted_roots(dir ? std::optional(*dir) : std::nullopt);
  return settings;
}

bool matches_expected_publisher(std::string_view subject) {
  int organisations = 0;
  bool match = false;
  for (const auto& [key, value] : subject_attributes(subject)) {
    if (key != "O") continue;
    ++organisations;
    // Holds the last organisation's answer alone, which is enough because the count must be one.
    // Two organisations fail even if both name the publisher.
    match = value == kExpectedPublisher;
  }
  return organisations == 1 && match;
}

SignatureProbeResult probe_signature_uncached(const SignatureProbeSettings& settings, const fs::path& file) {
  return run_probe(settings, file);
}

SignatureProbeResult check_client_signature(const SignatureProbeSettings& settings, const fs::path& executable) {
  const std::string key = executable.string();
  // Taken before the probe runs. If the file changes during the run, the result is stored under
  // the old identity and the next call probes again.
  auto identity = identify(executable);
  auto& shared = cache();
  if (identity) {
    // This guard ends with the block, so the lock is not held during the probe, which may take up
    // to the timeout. Two callers that miss at once therefore both run it.
    auto guard = shared.lock->lock();
    if (guard) {
      auto it = shared.entries.find(key);
      if (it != shared.entries.end() && it->second.file == *identity) {
        const CacheEntry& entry = it->second;
        bool good = entry.result.valid && entry.result.publisher_matched;
        // Good entries do not age. Others are reused at 14 seconds and probed again at exactly 15.
        if (good || monotonic_now() - entry.stored_at < kShortLived) {
          // The flag is set on a copy, so the stored entry keeps the result as the probe gave it.
          SignatureProbeResult copy = entry.result;
          copy.cache_hit = true;
          return copy;
        }
      }
    }
  }
  SignatureProbeResult result = run_probe(settings, executable);
  if (identity) {
    auto guard = shared.lock->lock();
    // Replaces an older entry of the path; the age counts from the end of the probe.
    if (guard) shared.entries[key] = CacheEntry{monotonic_now(), *identity, result};
  }
  return result;
}

void forget_client_signature(std::string_view folder) {
  auto& shared = cache();
  auto guard = shared.lock->lock();
  if (!guard) return;
  shared.entries.erase(cache_key(folder));
}

void copy_signature_result(const SignatureProbeResult& result, LegacyInstallCandidate& candidate) {
  candidate.signature_valid = result.valid;
  candidate.signature_status = result.status;
  candidate.signature_error = result.error;
  candidate.signature_cache_hit = result.cache_hit;
  candidate.signature_subject = result.subject;
  candidate.signature_publisher_matched = result.publisher_matched;
  candidate.client_signature_date = result.signing_date;
}

#ifdef VORNW_TESTING
void set_signature_cache_broken_for_testing(bool broken) {
  auto& shared = cache();
  if (broken) {
    shared.lock->break_for_testing();
    return;
  }
  // The new lock is built, with the old one's text, before the old one is destroyed.
  shared.lock = std::make_unique<BreakableLock>(shared.lock->broken_text());
  // Results from before the break must not answer later checks.
  shared.entries.clear();
}
#endif

}  // namespace vornw::shell
