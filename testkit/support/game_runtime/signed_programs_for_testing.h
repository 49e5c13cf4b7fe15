#pragma once
// Test helper: the test publisher (a test PKI made in a folder) that signs the
// updater and client doubles put into a game folder, and the real signature
// probe trusting only its root. The including test defines
// VORNW_SIGNATURE_PROBE_EXE and links vornw_testkit_signing.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "shell/signature_probe/signature_check.h"
#include "testkit/signing/signed_fixtures.h"

namespace vornw::shell::runtime_testing {

class TestPublisher {
 public:
  explicit TestPublisher(const std::filesystem::path& dir) : pki_(testkit::make_test_pki(dir)) {}

  // `program` signed by the publisher (or `identity`) as `to`, mode 0755.
  void sign(const std::filesystem::path& program, const std::filesystem::path& to) const { sign(program, to, pki_.publisher); }
  void sign(const std::filesystem::path& program, const std::filesystem::path& to,
            const testkit::SigningIdentity& identity) const {
    std::error_code ec;
    std::filesystem::remove(to, ec);
    testkit::sign_elf(program, to, identity);
    ::chmod(to.c_str(), 0755);
  }
  // The real probe, trusting the test root only.
  SignatureProbeSettings probe() const {
    return SignatureProbeSettings{VORNW_SIGNATURE_PROBE_EXE, pki_.root, std::chrono::seconds(20)};
  }
  const testkit::TestPki& pki() const { return pki_; }

 private:
  testkit::TestPki pki_;
};

}  // namespace vornw::shell::runtime_testing
