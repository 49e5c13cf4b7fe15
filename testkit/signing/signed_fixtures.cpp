/*
 * Builds signing fixtures at run time: libcrypto issues certificates and keys, a small PE image is
 * laid out in memory, and osslsigncode or openssl, run as child processes, make and verify the
 * signatures. A TestPki has to be made first, because its leaf files are the signers and its root
 * files are what the verdict functions check against. Failures while making fixtures are thrown
 * through die or by the filesystem library, while the two verdict functions turn a tool's nonzero
 * exit into false. State passes between steps as files on disk.
 */
#include "testkit/signing/signed_fixtures.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/test_support.h"

namespace vornw::testkit {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("fixture: " + what); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) die("cannot write " + path.string());
}

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// The shared_ptr takes over the raw key and releases it with EVP_PKEY_free, so Issued values can
// be copied without counting references by hand.
std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key generation");
  return {key, EVP_PKEY_free};
}

// An RSA key: MD5 signatures, which EC keys cannot make.
std::shared_ptr<EVP_PKEY> new_rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) die("key generation");
  return {key, EVP_PKEY_free};
}

// Turns an extension's text form into DER and appends it. The context names both certificates
// because "hash" is computed from the subject's public key and "keyid" is taken from the issuer,
// so both must be filled in before the call. X509_add_ext stores a copy, which is why ext is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Borrowed, NUL-terminated UTF-8 strings; only ou may be null, which leaves that entry out of the
// subject.
struct Name {
  const char* cn;
  const char* o;
  const char* ou;
};

// A certificate for `name`, signed by `issuer` (self-signed when none), valid
// from `from` to `to` (seconds relative to now).
Issued issue(const Name& name, const Issued* issuer, bool ca, const char* eku, long from, long to, long serial,
             const char* key_usage = nullptr, std::shared_ptr<EVP_PKEY> key = nullptr) {
  Issued out{std::shared_ptr<X509>(X509_new(), X509_free), key ? std::move(key) : new_key()};
  X509* cert = out.cert.get();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // CMS names a signer by issuer and serial number, so callers give every certificate its own
  // serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_NAME* subject = X509_get_subject_name(cert);
  // The UTF-8 type is needed for the publisher's Chinese name. The -1 values mean a NUL-terminated
  // string and appending at the end, so the order of the calls is the order of the subject's
  // entries.
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.o), -1, -1, 0);
  if (name.ou) {
    X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.ou), -1,
                               -1, 0);
  }
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.cn), -1, -1,
                             0);
  // Has to come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert, out.key.get());
  // Without an issuer the certificate is its own signer, and its issuer name is copied from the
  // subject completed above.
  X509* signer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  add_ext(cert, signer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // An explicit key_usage wins; otherwise a CA may sign certificates and CRLs, and a leaf may only
  // make digital signatures.
  add_ext(cert, signer_cert, NID_key_usage,
          key_usage ? key_usage : ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_ext(cert, signer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert, signer_cert, NID_authority_key_identifier, "keyid");
  if (eku) add_ext(cert, signer_cert, NID_ext_key_usage, eku);
  // Signing comes last because the signature covers every field set above. SHA-256 is used here
  // even for the RSA key; a weaker digest is chosen only when a file is signed.
  if (!X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256())) die("certificate signing");
  return out;
}

// A null key_path writes the certificate alone, as for the two roots. The key is stored without a
// passphrase so that the command-line tools can run unattended.
void save(const Issued& issued, const fs::path& cert_path, const fs::path* key_path) {
  FILE* f = std::fopen(cert_path.c_str(), "wb");
  if (!f || !PEM_write_X509(f, issued.cert.get())) die("writing " + cert_path.string());
  std::fclose(f);
  if (!key_path) return;
  f = std::fopen(key_path->c_str(), "wb");
  if (!f || !PEM_write_PrivateKey(f, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    die("writing " + key_path->string());
  }
  std::fclose(f);
}

SigningIdentity save_leaf(const Issued& leaf, const fs::path& dir, const std::string& name) {
  SigningIdentity id{dir / (name + ".pem"), dir / (name + ".key")};
  save(leaf, id.cert, &id.key);
  return id;
}

// The error message reads argv[1], so a command needs at least one argument after the program
// name.
void run_or_die(const std::vector<std::string>& argv) {
  auto result = testing::run(argv);
  if (result.exit_code != 0) die(argv[0] + " " + argv[1] + " exited with " + std::to_string(result.exit_code));
}

// PE fields are little-endian: 0x14c is stored as 4C 01. The caller makes sure that the bytes at
// this offset exist.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr long kDay = 24 * 3600;
// The marker is 28 bytes long with its newline and must be the very end of a signed file.
constexpr std::string_view kModuleMagic = "~Module signature appended~\n";

}  // namespace

// Both roots are issued before the leaves, which need an issuer's name and key. Most leaves share
// the publisher's subject and differ in one property, so a rejection can be traced to that
// property.
TestPki make_test_pki(const fs::path& dir) {
  fs::create_directories(dir);
  const long year = 365 * kDay;
  Issued root = issue({"Vornw Test Root", "Vornw Test", nullptr}, nullptr, true, nullptr, -kDay, 10 * year, 1);
  Issued other = issue({"Other Test Root", "Other Test", nullptr}, nullptr, true, nullptr, -kDay, 10 * year, 2);
  TestPki pki;
  pki.root = dir / "root.pem";
  pki.other_root = dir / "other-root.pem";
  save(root, pki.root, nullptr);
  save(other, pki.other_root, nullptr);
  // The expired leaf was valid for one year, ending two years ago.
  const long expired_from = -3 * year, expired_to = -2 * year;
  pki.publisher = save_leaf(issue({"Ardent Client", kTestPublisher, nullptr}, &root, false, "codeSigning", -kDay,
                                  5 * year, 10),
                            dir, "publisher");
  pki.other_company = save_leaf(
      issue({"Other Client", "Other Games Ltd.", nullptr}, &root, false, "codeSigning", -kDay, 5 * year, 11), dir,
      "other-company");
  pki.name_in_ou = save_leaf(
      issue({"Other Client", "Other Games Ltd.", kTestPublisher}, &root, false, "codeSigning", -kDay, 5 * year, 12),
      dir, "name-in-ou");
  pki.expired = save_leaf(issue({"Ardent Client", kTestPublisher, nullptr}, &root, false, "codeSigning",
                                expired_from, expired_to, 13),
                          dir, "expired");
  pki.wrong_root = save_leaf(
      issue({"Ardent Client", kTestPublisher, nullptr}, &other, false, "codeSigning", -kDay, 5 * year, 14), dir,
      "wrong-root");
  // Its validity starts four years back, so it covers the expired leaf's whole window, from three
  // to two years ago. The time-stamping usage is marked critical, as RFC 3161 demands.
  pki.tsa = save_leaf(issue({"Vornw Test Timestamps", "Vornw Test", nullptr}, &root, false,
                            "critical,timeStamping", -4 * year, 10 * year, 15),
                      dir, "tsa");
  const Name publisher{"Ardent Client", kTestPublisher, nullptr};
  pki.any_purpose = save_leaf(issue(publisher, &root, false, "anyExtendedKeyUsage", -kDay, 5 * year, 16), dir,
                              "any-purpose");
  pki.tls_server = save_leaf(issue(publisher, &root, false, "serverAuth", -kDay, 5 * year, 17), dir, "tls-server");
  pki.no_signature_key = save_leaf(
      issue(publisher, &root, false, "codeSigning", -kDay, 5 * year, 18, "critical,keyEncipherment"), dir,
      "no-signature-key");
  // The usage includes digitalSignature, so what sets this leaf apart from the publisher is being
  // a CA that may also sign certificates.
  pki.authority = save_leaf(issue(publisher, &root, true, "codeSigning", -kDay, 5 * year, 19,
                                  "critical,digitalSignature,keyCertSign"),
                            dir, "authority");
  // Kept in memory only; its certificate reaches disk when it is appended to the tls_chain PEM
  // below.
  Issued tls_ca = issue({"TLS Intermediate", "Vornw Test", nullptr}, &root, true, "serverAuth", -kDay, 5 * year, 20);
  pki.tls_chain = save_leaf(issue(publisher, &tls_ca, false, "codeSigning", -kDay, 5 * year, 21), dir, "tls-chain");
  // The null key usage selects the leaf default, so only the kind of key differs from the
  // publisher.
  pki.publisher_rsa = save_leaf(
      issue(publisher, &root, false, "codeSigning", -kDay, 5 * year, 22, nullptr, new_rsa_key()), dir,
      "publisher-rsa");
  {
    // Append mode keeps the leaf that save_leaf wrote as the first certificate, the one that
    // belongs to the key.
    FILE* f = std::fopen(pki.tls_chain.cert.c_str(), "ab");
    if (!f || !PEM_write_X509(f, tls_ca.cert.get())) die("writing the intermediate");
    std::fclose(f);
  }
  return pki;
}

void write_minimal_pe(const fs::path& path, std::size_t payload_bytes) {
  // Rounds up to whole 512-byte blocks with a minimum of one: 0 and 512 give 512, 513 gives 1024.
  const std::size_t raw = std::max<std::size_t>(512, (payload_bytes + 511) / 512 * 512);
  // Headers fill the first 0x200 bytes and the section follows. Zero filling lets the code below
  // set only the fields that are not zero.
  std::string b(0x200 + raw, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The DOS header's field at 0x3c points to the PE signature, placed right behind that header at
  // 0x40.
  put32(b, 0x3c, 0x40);
  std::memcpy(b.data() + 0x40, "PE\0\0", 4);
  put16(b, 0x44, 0x14c);   // i386
  put16(b, 0x46, 1);       // one section
  put16(b, 0x54, 0xE0);    // optional header size
  put16(b, 0x56, 0x0102);  // executable, 32-bit
  const std::size_t opt = 0x58;
  put16(b, opt, 0x10b);
  put32(b, opt + 4, static_cast<std::uint32_t>(raw));
  // The entry point is the section's first address in memory, 0x1000, which maps to file offset
  // 0x200, where the ret instruction is put at the end.
  put32(b, opt + 16, 0x1000);
  put32(b, opt + 20, 0x1000);
  put32(b, opt + 24, 0x1000);
  put32(b, opt + 28, 0x400000);
  put32(b, opt + 32, 0x1000);
  put32(b, opt + 36, 0x200);
  put16(b, opt + 40, 4);
  put16(b, opt + 48, 4);
  // One page for the headers plus the section rounded up to whole pages: raw = 512 gives 0x2000.
  put32(b, opt + 56, static_cast<std::uint32_t>(0x1000 + (raw + 0xFFF) / 0x1000 * 0x1000));
  put32(b, opt + 60, 0x200);
  put16(b, opt + 68, 3);  // console
  put32(b, opt + 72, 0x100000);
  put32(b, opt + 76, 0x1000);
  put32(b, opt + 80, 0x100000);
  put32(b, opt + 84, 0x1000);
  // Sixteen data directories of 8 bytes after 96 bytes of fields make up the 0xE0 header size
  // declared above; one of them is the slot for the signature table.
  put32(b, opt + 92, 16);
  // The section table starts directly after the optional header, at 0x138, and its single 40-byte
  // entry ends well before 0x200.
  const std::size_t section = opt + 0xE0;
  std::memcpy(b.data() + section, ".text", 5);
  put32(b, section + 8, static_cast<std::uint32_t>(raw));
  put32(b, section + 12, 0x1000);
  put32(b, section + 16, static_cast<std::uint32_t>(raw));
  put32(b, section + 20, 0x200);
  put32(b, section + 36, 0x60000020);
  // The pattern depends only on the position, so two images of the same size are identical byte
  // for byte.
  for (std::size_t i = 0; i < raw; ++i) b[0x200 + i] = static_cast<char>((i * 131 + 7) & 0xFF);
  b[0x200] = static_cast<char>(0xC3);  // ret
  write_all(path, b);
}

void write_minimal_elf(const fs::path& path) {
  fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void sign_pe(const fs::path& in, const fs::path& out, const SigningIdentity& signer,
             std::optional<std::int64_t> unix_time, const TestPki* tsa_pki, std::optional<std::int64_t> tsa_time) {
  std::error_code ec;
  // An output left from an earlier run must not pass for this one's result. The removal happens
  // before the tool reads its input, so `in` and `out` have to be different files.
  fs::remove(out, ec);
  std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", signer.cert.string(), "-key",
                                   signer.key.string(), "-h", "sha256"};
  if (unix_time) argv.insert(argv.end(), {"-time", std::to_string(*unix_time)});
  // The time-stamping identity is what requests a timestamp; tsa_time only sets its time and is
  // ignored when tsa_pki is null.
  if (tsa_pki) {
    argv.insert(argv.end(), {"-TSA-certs", tsa_pki->tsa.cert.string(), "-TSA-key", tsa_pki->tsa.key.string()});
    if (tsa_time) argv.insert(argv.end(), {"-TSA-time", std::to_string(*tsa_time)});
  }
  argv.insert(argv.end(), {"-in", in.string(), "-out", out.string()});
  run_or_die(argv);
}

void sign_pe_with_digest(const fs::path& in, const fs::path& out, const SigningIdentity& signer,
                         const std::string& digest, bool nest) {
  std::error_code ec;
  fs::remove(out, ec);
  std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", signer.cert.string(), "-key",
                                   signer.key.string(), "-h", digest};
  // With -nest the tool keeps the signature already in the input and adds the new one beside it.
  if (nest) argv.push_back("-nest");
  argv.insert(argv.end(), {"-in", in.string(), "-out", out.string()});
  run_or_die(argv);
}

// The result is the input, the DER signature, a 12-byte trailer and the marker, in that order. A
// reader works backwards from the end, since only the trailer tells how long the signature is.
void sign_elf(const fs::path& in, const fs::path& out, const SigningIdentity& signer, const std::string& digest) {
  fs::path der = out.string() + ".p7s";
  // -binary stops openssl from translating line endings, which would change the bytes being
  // signed.
  run_or_die({"openssl", "cms", "-sign", "-binary", "-md", digest, "-in", in.string(), "-signer",
              signer.cert.string(), "-inkey", signer.key.string(), "-outform", "DER", "-out", der.string()});
  std::string content = read_all(in);
  std::string sig = read_all(der);
  std::string trailer(12, '\0');
  trailer[2] = 2;  // PKCS #7
  // The length is big-endian in bytes 8 to 11: a signature of 1500 bytes is stored as 00 00 05 DC.
  for (int i = 0; i < 4; ++i) trailer[8 + i] = static_cast<char>((sig.size() >> (24 - 8 * i)) & 0xFF);
  write_all(out, content + sig + trailer + std::string(kModuleMagic));
  fs::remove(der);
  fs::permissions(out, fs::perms::owner_all, fs::perm_options::add);
}

bool osslsigncode_accepts(const fs::path& file, const fs::path& root) {
  return testing::run({"osslsigncode", "verify", "-CAfile", root.string(), "-in", file.string()}).exit_code == 0;
}

// Takes apart what sign_elf joined and has openssl verify the pieces. A file without the marker or
// with an impossible length gives false, while one that can't be read throws.
bool openssl_cms_accepts(const fs::path& file, const fs::path& root) {
  std::string bytes = read_all(file);
  const std::size_t tail = kModuleMagic.size() + 12;
  // The size is tested first because the subtraction in substr is unsigned and would wrap for a
  // short file.
  if (bytes.size() < tail || bytes.substr(bytes.size() - kModuleMagic.size()) != kModuleMagic) return false;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - tail;
  std::size_t sig_len = std::size_t(t[8]) << 24 | std::size_t(t[9]) << 16 | std::size_t(t[10]) << 8 | t[11];
  // Keeps content_len from wrapping below zero; equality is allowed and means empty content.
  if (sig_len > bytes.size() - tail) return false;
  std::size_t content_len = bytes.size() - tail - sig_len;
  fs::path content = file.string() + ".content", sig = file.string() + ".sig";
  write_all(content, bytes.substr(0, content_len));
  write_all(sig, bytes.substr(content_len, sig_len));
  // By default openssl checks the signer for S/MIME use, which a code-signing leaf fails, so "any"
  // limits the verdict to signature and chain.
  bool ok = testing::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig.string(), "-content",
                          content.string(), "-CAfile", root.string(), "-purpose", "any", "-out", "/dev/null"})
                .exit_code == 0;
  fs::remove(content);
  fs::remove(sig);
  return ok;
}

fs::path write_swapping_probe(const fs::path& dir, const fs::path& probe, const fs::path& swap_target,
                              bool only_after_checking_target) {
  // The temporary stream is closed at the end of its statement, so the script is complete on disk
  // before it is made executable.
  auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, fs::perms(0755));
  };
  const fs::path swapped = dir / "swapped-in";
  write(swapped, "#!/bin/sh\necho ran > '" + swapped_ran_marker(dir).string() + "'\nexit 0\n");
  const fs::path stand_in = dir / "swapping-probe";
  // cp onto an existing file rewrites its contents and keeps the file itself. Paths stand in
  // single quotes in the scripts, so none may contain one.
  const std::string swap = "cp '" + swapped.string() + "' '" + swap_target.string() + "'";
  // rc is saved before the copy, so the caller sees the probe's exit code whatever the swap
  // returns. The conditional form compares the second argument with swap_target; a mismatch skips
  // the copy and still reaches the exit line.
  write(stand_in, "#!/bin/sh\n'" + probe.string() + "' \"$@\"\nrc=$?\n" +
                      (only_after_checking_target ? "[ \"$2\" = '" + swap_target.string() + "' ] && " + swap : swap) +
                      "\nexit $rc\n");
  return stand_in;
}

}  // namespace vornw::testkit
