#pragma once
// The publisher-signature probe: verifies the signature of one executable
// against a file of trusted root certificates and reports the verdict as one
// JSON line. PE files carry Authenticode (a PKCS #7 SignedData over the image
// hash, in the certificate table); ELF files carry the appended form of kernel
// modules: a detached DER SignedData over the bytes before it, the 12-byte
// trailer (id type 2, big-endian length) and "~Module signature appended~\n".
//
// Sizes read from a file are never trusted: every table must lie inside the
// file, a signature may be at most 8 MiB, and content is hashed in chunks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornw::probe {

// The verdict. `status` is one of "Valid", "NotSigned", "HashMismatch",
// "NotTrusted", "NotSupportedFileFormat", "UnknownError", "NotFound".
struct ProbeReport {
  std::string status = "UnknownError";
  std::optional<std::string> subject;    // "CN=…, O=…, C=…", most specific first
  bool valid = false;
  bool matched = false;                   // the signer's one O is the publisher as a whole
  std::optional<std::string> signed_at;   // local "yyyy-MM-dd" of the first signing time found
  std::optional<std::string> error;       // why the status is not "Valid"
};

// The largest signature accepted.
inline constexpr std::size_t kMaxSignatureBytes = 8u << 20;

// Verifies `file`. Never throws; every problem ends in a status. The signer
// must be allowed to sign code as Windows requires it: its certificate names
// the code-signing usage (and, with a key usage, the digital signature), is
// no certificate authority, and no certificate of its chain limits the usages
// to others. The signer's digest and a PE file's image digest must be SHA-256
// or stronger (of a PE file signed twice, the first signature that verifies
// counts). `matched` needs the signer's subject to have exactly one
// organisation, the publisher as a whole; the common name does not count.
ProbeReport probe_signature(const std::filesystem::path& file, std::string_view expected_publisher,
                            const std::filesystem::path& trusted_roots);

// The report as one compact JSON line without line end: keys Status, Subject,
// Valid, Matched, SignedAt, Error (absent texts as null).
std::string report_json(const ProbeReport& report);

// Whether one attribute value of the signer's subject names the publisher: the
// whole value equal to it, ASCII case ignored; an empty publisher never matches.
bool publisher_value_match(std::string_view value, std::string_view publisher);

}  // namespace vornw::probe
