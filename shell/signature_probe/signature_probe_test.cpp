// The probe program against fixtures signed at test time; each verdict is
// compared with the peer tool's (osslsigncode for PE, openssl cms for ELF).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/process.h"
#include "testkit/signing/signed_fixtures.h"

namespace vornw::probe {
namespace {

namespace fs = std::filesystem;

// Runs the probe as a child process, so the time zone is set for that run alone and the test's own
// zone stays as it is. Exit code 0 is expected whatever the verdict, because a refused or missing
// file is a normal report and not a failure of the program. If the process can't be started, the
// test is marked as failed and the caller gets a null JSON value.
nlohmann::json run_probe(const fs::path& file, const fs::path& roots, const std::string& tz = "UTC") {
  platform::ProcessOptions options;
  options.program = VORNW_SIGNATURE_PROBE_EXE;
  options.args = {"--file", file.string(), "--expected-publisher", testkit::kTestPublisher, "--trusted-roots",
                  roots.string()};
  options.env = {{"TZ", tz}};
  auto result = platform::run_process(options);
  EXPECT_TRUE(result) << result.error();
  if (!result) return {};
  EXPECT_EQ(result->exit_code, 0) << result->err;
  // The first line end must also be the last character, which rules out a second line as well as
  // text after the report.
  EXPECT_EQ(result->out.find('\n'), result->out.size() - 1) << "one line: " << result->out;
  return nlohmann::json::parse(result->out);
}

// The certificates are made once and shared by the tests of the suite, which only read them. The
// folder is shared too, so each test gives its files names of its own (names, purpose, digest,
// date, ts); a reused name would overwrite another test's fixture.
class SignatureProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the certificates are written below it; the teardown deletes
    // in the opposite order.
    dir_ = new testing::TempDir("vornw-probe-");
    pki_ = new testkit::TestPki(testkit::make_test_pki(dir_->path() / "pki"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }
  // Plain pointers, so that both objects are made and destroyed with the suite and not during
  // static initialisation and program exit.
  static inline testing::TempDir* dir_ = nullptr;
  static inline testkit::TestPki* pki_ = nullptr;
};

std::string bytes_of(const fs::path& p) { return testing::slurp(p); }

// Makes every fixture first, by signing a plain file and then damaging copies of the signed bytes,
// and afterwards runs the probe and the peer tool over the table. A new fixture needs both its
// file here and its row in the table.
TEST_F(SignatureProbe, VerdictsMatchThePeerTools) {
  testkit::write_minimal_pe(path("plain.exe"));
  testkit::write_minimal_elf(path("plain.elf"));
  testkit::sign_pe(path("plain.exe"), path("publisher.exe"), pki_->publisher, 1700000000);
  testkit::sign_pe(path("plain.exe"), path("other.exe"), pki_->other_company);
  testkit::sign_pe(path("plain.exe"), path("ou.exe"), pki_->name_in_ou);
  testkit::sign_pe(path("plain.exe"), path("expired.exe"), pki_->expired);
  testkit::sign_pe(path("plain.exe"), path("wrong-root.exe"), pki_->wrong_root);
  testkit::sign_elf(path("plain.elf"), path("publisher.elf"), pki_->publisher);
  testkit::sign_elf(path("plain.elf"), path("other.elf"), pki_->other_company);
  testkit::sign_elf(path("plain.elf"), path("wrong-root.elf"), pki_->wrong_root);

  // A changed byte inside the hashed image, and a file cut inside its signature.
  std::string signed_pe = bytes_of(path("publisher.exe"));
  std::string changed = signed_pe;
  // Flipping one bit with XOR guarantees a different byte, whatever value the fixture holds there.
  changed[0x210] ^= 0x01;
  testing::put(path("changed.exe"), changed);
  // The certificate table keeps its recorded size but now ends 100 bytes beyond the file. No
  // signer is expected to be read from it, so the row has Matched false, unlike changed.exe, whose
  // signature is still whole.
  testing::put(path("truncated.exe"), signed_pe.substr(0, signed_pe.size() - 100));
  // A certificate table entry claiming 4 GiB (the security directory of a PE32 image at 0x58 + 96 + 4 * 8).
  std::string huge_pe = signed_pe;
  // An entry of the data directory is a 4-byte file offset followed by a 4-byte size, so the extra
  // 4 skips the offset: 0x58 + 96 + 32 + 4 = 0xDC. The size is little-endian, which makes these
  // bytes 0xFFFFFFF0. The C string works here because none of them is zero.
  huge_pe.replace(0x58 + 96 + 4 * 8 + 4, 4, "\xf0\xff\xff\xff");
  testing::put(path("huge.exe"), huge_pe);
  std::string signed_elf = bytes_of(path("publisher.elf"));
  std::string changed_elf = signed_elf;
  // The detached signature covers the bytes before it, so this must be an offset inside the
  // original ELF content and not in the appended part.
  changed_elf[100] ^= 0x01;
  testing::put(path("changed.elf"), changed_elf);
  // A trailer claiming a 4 GiB signature.
  std::string huge_elf = signed_elf;
  // The closing marker is 28 bytes long and the length is the last 4 bytes of the trailer just
  // before it. Unlike the PE size above it is big-endian, so the same number 0xFFFFFFF0 is written
  // the other way round. It's far above the 8 MiB limit.
  huge_elf.replace(huge_elf.size() - 28 - 4, 4, "\xff\xff\xff\xf0");
  testing::put(path("huge.elf"), huge_elf);
  testing::put(path("text.txt"), "not an executable\n");

  // `matched` is independent of `status`: it tells whose name the signer carries, not whether the
  // signature holds. `elf` picks the peer tool.
  struct Case {
    const char* file;
    const char* status;
    bool matched;
    bool elf;
  };
  // expired.exe and wrong-root.exe show a matching name on a signature that isn't trusted,
  // other.exe and ou.exe a trusted signature without a matching name. A caller therefore needs
  // both Valid and Matched. An oversized table gives HashMismatch for PE but UnknownError for ELF.
  const Case cases[] = {
      {"publisher.exe", "Valid", true, false},          {"other.exe", "Valid", false, false},
      {"ou.exe", "Valid", false, false},                {"expired.exe", "NotTrusted", true, false},
      {"wrong-root.exe", "NotTrusted", true, false},    {"plain.exe", "NotSigned", false, false},
      {"changed.exe", "HashMismatch", true, false},     {"truncated.exe", "HashMismatch", false, false},
      {"huge.exe", "HashMismatch", false, false},
      {"publisher.elf", "Valid", true, true},           {"other.elf", "Valid", false, true},
      {"wrong-root.elf", "NotTrusted", true, true},     {"plain.elf", "NotSigned", false, true},
      {"changed.elf", "HashMismatch", true, true},      {"huge.elf", "UnknownError", false, true},
      {"text.txt", "NotSupportedFileFormat", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto report = run_probe(path(c.file), pki_->root);
    EXPECT_EQ(report["Status"], c.status) << report.dump();
    EXPECT_EQ(report["Matched"], c.matched);
    // The peers only accept or refuse, so they can confirm Valid but not the finer status, which
    // rests on the table alone.
    bool reference = c.elf ? testkit::openssl_cms_accepts(path(c.file), pki_->root)
                           : testkit::osslsigncode_accepts(path(c.file), pki_->root);
    EXPECT_EQ(report["Valid"].get<bool>(), reference);
    // For a file that exists, an error text is present exactly when the report isn't valid.
    // NotFound, checked below, is the exception: it's not valid and has no text.
    EXPECT_EQ(report["Error"].is_null(), report["Valid"].get<bool>());
  }

  auto good = run_probe(path("publisher.exe"), pki_->root);
  // The order is the reverse of the country, organisation, common name order in which such
  // subjects are usually written.
  EXPECT_EQ(good["Subject"], std::string("CN=Ardent Client, O=") + testkit::kTestPublisher + ", C=CN");
  // The trusted roots decide: the same file against another root is not trusted.
  EXPECT_EQ(run_probe(path("publisher.exe"), pki_->other_root)["Status"], "NotTrusted");
  auto missing = run_probe(path("absent.exe"), pki_->root);
  // The JSON library sorts object keys when it dumps, so this pins the set of keys and their null
  // values but not the order in which the probe prints them.
  EXPECT_EQ(missing.dump(),
            R"({"Error":null,"Matched":false,"SignedAt":null,"Status":"NotFound","Subject":null,"Valid":false})");
}

// The publisher's name counts only as the signer's one organisation, whole:
// not as its common name (any organisation may call a certificate so), not
// beside a second organisation, not inside another attribute, not as a part
// of a longer name.
TEST_F(SignatureProbe, ThePublisherIsAWholeNameOfTheSigner) {
  testkit::write_minimal_pe(path("names.exe"));
  struct Case {
    const char* name;
    std::string cn, o, ou;
    bool matched;
  };
  const std::string publisher = testkit::kTestPublisher;
  // The names are the only thing that changes between the rows; each certificate may sign code and
  // is its own root. Every row must therefore be Valid, and a wrong Matched can only come from the
  // name comparison.
  const Case cases[] = {
      {"organisation", "Ardent Client", publisher, "", true},
      {"common name of another organisation", publisher, "Evil Games Ltd.", "", false},
      {"one of two organisations", "Ardent Client", publisher + "/O=Evil Games Ltd.", "", false},
      {"organisational unit only", "Ardent Client", "Other Games Ltd.", publisher, false},
      {"inside a longer organisation", "Ardent Client", publisher + "（香港）", "", false},
      {"inside a longer common name", "x" + publisher, "Other Games Ltd.", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path key = path("names.key"), cert = path("names.pem");
    // A slash starts a new attribute, which is how the third row gets its second organisation: the
    // subject becomes /C=CN/O=<publisher>/O=Evil Games Ltd./CN=Ardent Client. An empty unit is
    // left out completely, since it would otherwise add an empty attribute.
    std::string subject = "/C=CN/O=" + c.o + (c.ou.empty() ? "" : "/OU=" + c.ou) + "/CN=" + c.cn;
    // Without -utf8 openssl would not read the non-ASCII brackets and characters of the longer
    // organisation as UTF-8. The three extensions meet the probe's demands on a signer, so that no
    // row fails for its usages. Key and certificate are overwritten in each round.
    auto made = testing::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "30", "-utf8",
                              "-subj", subject, "-addext", "extendedKeyUsage=codeSigning", "-addext",
                              "keyUsage=critical,digitalSignature", "-addext", "basicConstraints=critical,CA:FALSE"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    testkit::sign_pe(path("names.exe"), path("names-signed.exe"), {cert, key});
    // Its own root: a self-signed leaf trusted as such.
    auto report = run_probe(path("names-signed.exe"), cert);
    EXPECT_EQ(report["Status"], "Valid") << report.dump();
    EXPECT_EQ(report["Matched"], c.matched) << report.dump();
  }
}

// A signer the publisher's name is right for but whose certificate may not
// sign code is not trusted, as Windows would not take it.
TEST_F(SignatureProbe, OnlyACodeSigningCertificateSigns) {
  testkit::write_minimal_pe(path("purpose.exe"));
  // The signer is a pointer into the suite's certificates, which outlive the table.
  struct Case {
    const char* name;
    const testkit::SigningIdentity* signer;
    const char* error;
  };
  // A certificate for any purpose is refused with the same text as one for TLS, because the
  // code-signing usage must be named itself. The last row has its fault above the signer, in the
  // chain, and so gets a text of its own.
  const Case cases[] = {
      {"any purpose", &pki_->any_purpose, "签名证书不允许用于代码签名"},
      {"a TLS server", &pki_->tls_server, "签名证书不允许用于代码签名"},
      {"a key that may not sign", &pki_->no_signature_key, "签名证书的密钥用法不允许数字签名"},
      {"a certificate authority", &pki_->authority, "签名证书是证书颁发机构的证书"},
      {"below an intermediate for TLS only", &pki_->tls_chain, "证书链中的证书不允许用于代码签名"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::sign_pe(path("purpose.exe"), path("purpose-signed.exe"), *c.signer);
    auto report = run_probe(path("purpose-signed.exe"), pki_->root);
    EXPECT_EQ(report["Status"], "NotTrusted") << report.dump();
    EXPECT_EQ(report["Valid"], false);
    // The name matches in every row, which shows that the refusal comes from the certificate's
    // permitted use and not from its owner.
    EXPECT_EQ(report["Matched"], true);
    EXPECT_EQ(report["Error"], c.error);
  }
}

// A digest weaker than SHA-256, of the signer or of the image, is refused
// whatever the peer tools say; a file signed twice passes when one of its
// signatures with SHA-256 or stronger verifies, and the signer named is that
// one's.
TEST_F(SignatureProbe, DigestsWeakerThanSha256AreRefused) {
  testkit::write_minimal_pe(path("digest.exe"));
  testkit::write_minimal_elf(path("digest.elf"));
  struct Case {
    const char* name;
    // Writes the signed file to the given path. The table stores the recipe, and the file is made
    // only when its row runs.
    std::function<void(const fs::path&)> make;
    const char* status;
    std::string error;
    bool matched;
  };
  // Returns a recipe that runs after this call has ended, so the digest is captured by copy; a
  // reference to the parameter would dangle. MD5 takes a separate signer, which must carry the
  // publisher's name too, as the MD5 rows expect a match.
  const auto pe = [&](const std::string& digest) {
    return [&, digest](const fs::path& out) {
      testkit::sign_pe_with_digest(path("digest.exe"), out, digest == "md5" ? pki_->publisher_rsa : pki_->publisher,
                                   digest);
    };
  };
  // Signs once into an intermediate file and then signs that file again, where the final true
  // keeps the first signature beside the new one. Both digest names are copied for the same reason
  // as above; the second signer is held by reference and must outlive the recipe, as the suite's
  // certificates do.
  const auto twice = [&](const std::string& first, const testkit::SigningIdentity& second_signer,
                         const std::string& second) {
    return [&, first, second](const fs::path& out) {
      testkit::sign_pe_with_digest(path("digest.exe"), path("digest-once.exe"), pki_->publisher, first);
      testkit::sign_pe_with_digest(path("digest-once.exe"), out, second_signer, second, true);
    };
  };
  const auto elf = [&](const std::string& digest) {
    return [&, digest](const fs::path& out) {
      testkit::sign_elf(path("digest.elf"), out, digest == "md5" ? pki_->publisher_rsa : pki_->publisher, digest);
    };
  };
  // The two mixed rows by the publisher show that the order of the signatures doesn't matter. With
  // SHA-1 by the publisher and SHA-256 by another company the file is Valid but not matched: the
  // name on the weak signature must not count for the strong one.
  const Case cases[] = {
      {"PE, MD5", pe("md5"), "UnknownError", "签名摘要算法过弱：MD5（至少需要 SHA-256）", true},
      {"PE, SHA-1", pe("sha1"), "UnknownError", "签名摘要算法过弱：SHA1（至少需要 SHA-256）", true},
      {"PE, SHA-384", pe("sha384"), "Valid", "", true},
      {"PE, SHA-512", pe("sha512"), "Valid", "", true},
      {"PE, SHA-1 then SHA-256", twice("sha1", pki_->publisher, "sha256"), "Valid", "", true},
      {"PE, SHA-256 then SHA-1", twice("sha256", pki_->publisher, "sha1"), "Valid", "", true},
      {"PE, SHA-1 by the publisher then SHA-256 by another company", twice("sha1", pki_->other_company, "sha256"),
       "Valid", "", false},
      {"PE, SHA-1 twice", twice("sha1", pki_->publisher, "sha1"), "UnknownError",
       "签名摘要算法过弱：SHA1（至少需要 SHA-256）", true},
      {"ELF, SHA-1", elf("sha1"), "UnknownError", "签名摘要算法过弱：SHA1（至少需要 SHA-256）", true},
      {"ELF, MD5", elf("md5"), "UnknownError", "签名摘要算法过弱：MD5（至少需要 SHA-256）", true},
      {"ELF, SHA-512", elf("sha512"), "Valid", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One name without an extension serves PE and ELF alike, so the format has to be recognised
    // from the content. Each round overwrites the file of the last.
    const fs::path file = path("digest-signed");
    c.make(file);
    auto report = run_probe(file, pki_->root);
    EXPECT_EQ(report["Status"], c.status) << report.dump();
    // The conversion to std::string compares the text; two plain character pointers would compare
    // addresses.
    EXPECT_EQ(report["Valid"], std::string(c.status) == "Valid");
    EXPECT_EQ(report["Matched"], c.matched) << report.dump();
    // An empty text marks a row that expects Valid, where the report has null and there is nothing
    // to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(report["Error"], c.error);
    }
  }
}

TEST_F(SignatureProbe, SigningDateIsTheLocalDate) {
  testkit::write_minimal_pe(path("date.exe"));
  testkit::sign_pe(path("date.exe"), path("date-signed.exe"), pki_->publisher, 1700000000);  // 2023-11-14T22:13:20Z
  EXPECT_EQ(run_probe(path("date-signed.exe"), pki_->root, "UTC")["SignedAt"], "2023-11-14");
  // Shanghai is eight hours ahead of UTC, so 22:13:20 on the 14th is 06:13:20 on the 15th there.
  EXPECT_EQ(run_probe(path("date-signed.exe"), pki_->root, "Asia/Shanghai")["SignedAt"], "2023-11-15");
  // Without -time the signing time is the time of signing.
  testkit::sign_pe(path("date.exe"), path("now-signed.exe"), pki_->other_company);
  // The date depends on the clock at the time of the run, so only its presence is checked.
  EXPECT_TRUE(run_probe(path("now-signed.exe"), pki_->root)["SignedAt"].is_string());
}

// Sets no verdict of its own: the probe only has to agree with the peer on each file, whether both
// accept it or both refuse it.
TEST_F(SignatureProbe, TimestampedSignaturesAgreeWithThePeer) {
  testkit::write_minimal_pe(path("ts.exe"));
  const std::int64_t now = std::time(nullptr);
  // 2 * 365 + 100 = 830 days before now. The first file uses this moment both as its signing time
  // and as its timestamp, so the expired certificate is judged with a timestamp from the past. The
  // second has no signing time set and is timestamped now.
  const std::int64_t in_validity = now - 2 * 365 * 24 * 3600 - 100 * 24 * 3600;
  testkit::sign_pe(path("ts.exe"), path("ts-old.exe"), pki_->expired, in_validity, pki_, in_validity);
  testkit::sign_pe(path("ts.exe"), path("ts-now.exe"), pki_->publisher, std::nullopt, pki_, now);
  for (const char* name : {"ts-old.exe", "ts-now.exe"}) {
    SCOPED_TRACE(name);
    auto report = run_probe(path(name), pki_->root);
    EXPECT_EQ(report["Valid"].get<bool>(), testkit::osslsigncode_accepts(path(name), pki_->root)) << report.dump();
  }
}

}  // namespace
}  // namespace vornw::probe
