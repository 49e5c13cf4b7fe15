#pragma once
// Test helper: a test PKI and three client executables made from one minimal
// PE: unsigned, signed by the publisher (signing time 1700000000) and signed
// by another company. Made once per test suite; removed with the object.
#include <filesystem>

#include "base/test_support.h"
#include "testkit/signing/signed_fixtures.h"

namespace vornw::testing {

class SignedClients {
 public:
  SignedClients() : dir_("vornw-signed-clients-"), pki_(testkit::make_test_pki(dir_.path() / "pki")) {
    testkit::write_minimal_pe(plain());
    testkit::sign_pe(plain(), good(), pki_.publisher, 1700000000);
    testkit::sign_pe(plain(), other(), pki_.other_company);
  }
  const testkit::TestPki& pki() const { return pki_; }
  std::filesystem::path plain() const { return dir_.path() / "plain.exe"; }
  std::filesystem::path good() const { return dir_.path() / "good.exe"; }
  std::filesystem::path other() const { return dir_.path() / "other.exe"; }

 private:
  TempDir dir_;
  testkit::TestPki pki_;
};

}  // namespace vornw::testing
