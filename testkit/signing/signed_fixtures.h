#pragma once
// Fixture maker for signed executables: a test PKI (a trusted root, an
// untrusted root and leaf certificates made with libcrypto), minimal PE images
// written byte by byte, PE files signed with osslsigncode and ELF files with
// the appended kernel-module signature made with `openssl cms`. Reference
// verdicts come from `osslsigncode verify` and `openssl cms -verify`.
// Every function throws std::runtime_error when a tool or step fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornw::testkit {

struct SigningIdentity {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM
};

struct TestPki {
  std::filesystem::path root;        // the trusted root certificate (PEM)
  std::filesystem::path other_root;  // a root nobody trusts
  SigningIdentity publisher;         // CN=Ardent Client, O=<publisher>, C=CN
  SigningIdentity other_company;     // O=Other Games Ltd.
  SigningIdentity name_in_ou;        // O=Other Games Ltd., OU=<publisher>
  SigningIdentity expired;           // the publisher, valid only in 2019
  SigningIdentity wrong_root;        // the publisher, issued by other_root
  SigningIdentity tsa;               // a time-stamping leaf of the trusted root
  // The publisher, with certificates that may not sign code:
  SigningIdentity any_purpose;       // only anyExtendedKeyUsage, no code signing
  SigningIdentity tls_server;        // only serverAuth
  SigningIdentity no_signature_key;  // code signing, but a key usage without digitalSignature
  SigningIdentity authority;         // code signing, but a certificate authority
  SigningIdentity tls_chain;         // code signing, below an intermediate limited to serverAuth
                                     // (its PEM holds the leaf, then the intermediate)
  SigningIdentity publisher_rsa;     // the publisher with an RSA key (EC keys make no MD5 signatures)
};

inline constexpr const char* kTestPublisher = "上海沃恩网络科技有限公司";

// Creates the PKI's files in `dir`.
TestPki make_test_pki(const std::filesystem::path& dir);

// A minimal PE32 image with one section of `payload_bytes` (rounded up to 512).
void write_minimal_pe(const std::filesystem::path& path, std::size_t payload_bytes = 512);

// An ELF executable: a copy of a small program of the system.
void write_minimal_elf(const std::filesystem::path& path);

// Signs a PE with osslsigncode (SHA-256); `unix_time` becomes the signing time,
// `tsa_time` adds an RFC 3161 timestamp of the PKI's time-stamping leaf.
void sign_pe(const std::filesystem::path& in, const std::filesystem::path& out, const SigningIdentity& signer,
             std::optional<std::int64_t> unix_time = std::nullopt, const TestPki* tsa_pki = nullptr,
             std::optional<std::int64_t> tsa_time = std::nullopt);

// Signs a PE with osslsigncode using the digest `digest` ("md5", "sha1",
// "sha256", …) for the image and the signer; with `nest` the signature is
// added to the one `in` already has (a file signed twice).
void sign_pe_with_digest(const std::filesystem::path& in, const std::filesystem::path& out,
                         const SigningIdentity& signer, const std::string& digest, bool nest = false);

// Appends a kernel-module style signature: a detached DER CMS SignedData over
// the whole input (with the signer's certificate and a signing time), with
// the digest `digest`.
void sign_elf(const std::filesystem::path& in, const std::filesystem::path& out, const SigningIdentity& signer,
              const std::string& digest = "sha256");

// The reference verdicts: true when the peer tool accepts the file's signature
// against `root`.
bool osslsigncode_accepts(const std::filesystem::path& file, const std::filesystem::path& root);
bool openssl_cms_accepts(const std::filesystem::path& file, const std::filesystem::path& root);

// Writes into `dir` a stand-in for the signature probe that runs `probe` with
// its arguments, passes its output and exit code on, and then, as another
// process could between a check and a start, copies a shell script over
// `swap_target` (in place: the same file, new bytes). With
// `only_after_checking_target` it does so only after a check of
// `swap_target` itself (its --file). The script writes the file
// `swapped_ran_marker(dir)` when it runs. Returns the stand-in's path.
std::filesystem::path write_swapping_probe(const std::filesystem::path& dir, const std::filesystem::path& probe,
                                           const std::filesystem::path& swap_target,
                                           bool only_after_checking_target = false);
inline std::filesystem::path swapped_ran_marker(const std::filesystem::path& dir) { return dir / "swapped-ran"; }

}  // namespace vornw::testkit
