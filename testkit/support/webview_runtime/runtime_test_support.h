#pragma once
// Test helpers of the runtime check: a signed installer double, made once per
// test program with the fixture maker's test signer, and a valid manifest
// that points at the services double.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/hex.h"
#include "base/test_support.h"
#include "testkit/signing/signed_fixtures.h"

namespace vornw::testing {

// The subject CN of the fixture maker's publisher identity.
inline constexpr const char* kTestInstallerSigner = "Ardent Client";

class SignedInstaller {
 public:
  static const SignedInstaller& get() {
    static SignedInstaller instance;
    return instance;
  }
  const testkit::TestPki& pki() const { return pki_; }
  std::filesystem::path signed_file() const { return dir_ / "installer.exe"; }
  std::filesystem::path unsigned_file() const { return dir_ / "plain.exe"; }
  const std::string& bytes() const { return bytes_; }
  const std::string& sha256() const { return sha256_; }

 private:
  SignedInstaller() : dir_("vornw-webview-installer-"), pki_(testkit::make_test_pki(dir_.path() / "pki")) {
    std::filesystem::copy_file(VORNW_WEBVIEW_INSTALLER_DOUBLE, unsigned_file());
    testkit::sign_elf(unsigned_file(), signed_file(), pki_.publisher);
    ::chmod(signed_file().c_str(), 0755);
    ::chmod(unsigned_file().c_str(), 0755);
    bytes_ = slurp(signed_file());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes_.data(), bytes_.size(), digest, &length, EVP_sha256(), nullptr);
    sha256_ = hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
  }
  TempDir dir_;
  testkit::TestPki pki_;
  std::string bytes_;
  std::string sha256_;
};

// A manifest that passes every check, its installer at `installer_url`.
inline nlohmann::json valid_manifest(const std::string& installer_url) {
  const auto& installer = SignedInstaller::get();
  return {
      {"schema_version", 1},
      {"enabled", true},
      {"minimum_runtime_version", "110.0.0.0"},
      {"platform", {{"family", "windows-10"}, {"supported", true}}},
      {"policy", {{"mode", "evergreen"}, {"min_windows_build", 17134}, {"download_on_missing", true}}},
      {"artifact",
       {{"architecture", "x86"},
        {"channel", "evergreen"},
        {"version", "120.0.0.0"},
        {"url", installer_url},
        {"sha256", installer.sha256()},
        {"size_bytes", installer.bytes().size()},
        {"available", true},
        {"signature_subject", kTestInstallerSigner}}},
      {"message", "remote"},
  };
}

}  // namespace vornw::testing
