/*
 * Judges the signature embedded in a PE or ELF file and reports the verdict together with the
 * signer's subject, a publisher match and a signing date. probe_signature opens the file, loads
 * the roots and picks probe_pe or probe_elf by the leading bytes; each locates the PKCS #7 blob
 * and has open_signature fill the descriptive fields before any check runs. The checks then go
 * from file bytes to signed digest, signer signature, timestamp and certificate chain, ending in
 * verify, which alone sets Valid. In the checking steps an empty optional<Verdict> means "passed",
 * while a filled one carries the status and message to report. Raw signer and certificate pointers
 * are borrowed from their PKCS7 message, so that message must outlive them.
 */
#include "shell/signature_probe/signature_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <variant>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/little_endian.h"

namespace vornw::probe {
namespace fs = std::filesystem;

namespace {

// The closing newline counts: the marker is 28 bytes long and must be the very end of the file.
constexpr std::string_view kElfMagic = "~Module signature appended~\n";
// Sits directly before the marker. probe_elf reads byte 2 as the signature kind and bytes 8 to 11
// as the big-endian signature length.
constexpr std::size_t kElfTrailerBytes = 12;
constexpr std::size_t kChunkBytes = 1u << 20;
// These identifiers are compared with oid_text output, which is dotted numbers even for objects
// OpenSSL has a name for.
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161Token = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* kNestedSignature = "1.3.6.1.4.1.311.2.4.1";

// The free function is a template argument, so the deleter has no state and the smart pointers
// stay as small as raw ones.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// A verdict other than Valid, carried out of the checking steps.
struct Verdict {
  std::string status;
  std::string error;
};

// Reports the oldest queued OpenSSL error and drops the rest, so a later failure does not pick up
// a stale message. Calling it twice for one failure gives "unknown error" the second time.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The open file, read with bounds checks.
class File {
 public:
  // Takes ownership of the descriptor; the caller must not close it afterwards. The size is fixed
  // here, so all bounds are judged against the length the file had when it was opened.
  explicit File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t size() const { return size_; }

  // `len` bytes at `offset`, none when they do not lie inside the file.
  std::optional<std::string> read(std::uint64_t offset, std::uint64_t len) const {
    // The offset is tested first so that the subtraction cannot wrap. With a size of 100 and an
    // offset of 90, a length of 20 is refused because only 10 bytes remain.
    if (offset > size_ || len > size_ - offset) return std::nullopt;
    // Allocating after the bounds test keeps a length field taken from the file from requesting
    // more memory than the file has bytes.
    std::string out(len, '\0');
    std::size_t done = 0;
    while (done < len) {
      // pread leaves the descriptor's own position alone, so reads at different offsets and
      // repeated hash passes do not disturb each other. It may return fewer bytes than asked,
      // hence the loop.
      ssize_t n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before its recorded size, for instance because it was shortened
      // meanwhile; that counts as a failure, not as a short result.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // Feeds the bytes of [begin, end) to `sink` in chunks; false on a read error.
  bool stream(std::uint64_t begin, std::uint64_t end, const std::function<void(const char*, std::size_t)>& sink) const {
    // An empty range is valid: it returns true without calling the sink. On a later read error the
    // sink has already received part of the data, so callers must discard their digest when this
    // returns false.
    if (begin > end || end > size_) return false;
    std::vector<char> buffer(kChunkBytes);
    while (begin < end) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, buffer.size()));
      ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(begin));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sink(buffer.data(), static_cast<std::size_t>(n));
      begin += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// One DER element: where its value starts and how long it is.
struct Tlv {
  // Offsets refer to the buffer given to read_tlv, not to the parent element. A child is therefore
  // read at value_at and the next sibling at end().
  unsigned char tag = 0;
  std::size_t value_at = 0;
  std::size_t value_len = 0;
  std::size_t end() const { return value_at + value_len; }
};

// The DER element at `at` inside `der` (definite lengths only).
std::optional<Tlv> read_tlv(std::string_view der, std::size_t at) {
  // Both the tag byte and the first length byte must exist. The tag is taken as one byte.
  if (at + 2 > der.size()) return std::nullopt;
  Tlv tlv;
  tlv.tag = static_cast<unsigned char>(der[at]);
  auto first = static_cast<unsigned char>(der[at + 1]);
  std::size_t pos = at + 2;
  std::size_t len = first;
  // Long form: the low seven bits give the number of length bytes that follow. The bytes 82 01 0A
  // mean two length bytes and a value of 0x010A, or 266 bytes.
  if (first & 0x80) {
    std::size_t count = first & 0x7F;
    // A count of zero is the indefinite form, which is refused. Allowing at most four bytes keeps
    // the accumulated length within 32 bits.
    if (count == 0 || count > 4 || pos + count > der.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<unsigned char>(der[pos + i]);
    pos += count;
  }
  // pos is at most der.size() here, so the subtraction cannot wrap, and an accepted element lies
  // wholly inside the buffer.
  if (len > der.size() - pos) return std::nullopt;
  tlv.value_at = pos;
  tlv.value_len = len;
  return tlv;
}

// Accepts a null digest and returns none, so callers can pass the result of an algorithm lookup
// without testing it first.
std::optional<std::string> digest_of(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buffer[128];
  // The last argument asks for the numeric form. The return value is the full text length, which
  // can exceed the buffer, so the copy below is capped at the 127 characters that fit before the
  // terminator.
  int n = OBJ_obj2txt(buffer, sizeof buffer, obj, 1);
  return n > 0 ? std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1)) : "";
}

// The local calendar date of an ASN.1 time, "yyyy-MM-dd".
std::optional<std::string> local_date(const ASN1_TIME* time) {
  struct tm utc {};
  if (!time || ASN1_TIME_to_tm(time, &utc) != 1) return std::nullopt;
  // ASN1_TIME_to_tm yields UTC, so timegm is needed; mktime would read the fields as local time.
  // The date can shift: 20:00 UTC on 31 December is 1 January in a UTC+8 zone.
  time_t seconds = timegm(&utc);
  struct tm local {};
  if (!localtime_r(&seconds, &local)) return std::nullopt;
  char buffer[16];
  // Demanding exactly 10 characters drops years that do not have four digits.
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local) != 10) return std::nullopt;
  return std::string(buffer, 10);
}

// The result points into the signer and must not be freed. It is the time the signer states;
// verified_timestamp decides whether a counter-signer's time may be relied on.
const ASN1_TIME* signing_time_of(PKCS7_SIGNER_INFO* si) {
  ASN1_TYPE* attr = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  if (!attr) return nullptr;
  // Both time types are ASN1_STRING pointers sharing one union, so reading utctime works for
  // either, and the type stored in the string still tells them apart.
  if (attr->type == V_ASN1_UTCTIME || attr->type == V_ASN1_GENERALIZEDTIME) return attr->value.utctime;
  return nullptr;
}

// The counter-signers (PKCS #9 countersignature values) of a signer.
std::vector<PKCS7_SIGNER_INFO*> counter_signers(PKCS7_SIGNER_INFO* si) {
  // The signers are newly decoded objects owned by the caller, who must hand them to free_signers
  // on every path.
  std::vector<PKCS7_SIGNER_INFO*> out;
  STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
  // The count of a null stack is -1, so a signer without unsigned attributes skips the loop.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) != NID_pkcs9_countersignature) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
      ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, v);
      if (!value || value->type != V_ASN1_SEQUENCE) continue;
      // For a SEQUENCE, ASN1_TYPE keeps the whole encoding including tag and length, which is what
      // the decoder expects. The decoder advances the pointer it gets, so it works on a local
      // copy.
      const unsigned char* p = value->value.sequence->data;
      auto* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length);
      if (counter) out.push_back(counter);
    }
  }
  return out;
}

// Clearing the caller's vector after freeing leaves no dangling pointers behind and makes a second
// call harmless.
void free_signers(std::vector<PKCS7_SIGNER_INFO*>& signers) {
  for (auto* s : signers) PKCS7_SIGNER_INFO_free(s);
  signers.clear();
}

// The nested signed messages among a signer's unsigned attribute values.
std::vector<Pkcs7Ptr> nested_messages(PKCS7_SIGNER_INFO* si) {
  std::vector<Pkcs7Ptr> out;
  STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
      ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, v);
      // Every attribute is tried, whatever its identifier, so timestamp tokens and nested
      // signatures are both found. The decoder sorts out values that are not PKCS #7, and the
      // length test spares it the tiny ones.
      if (!value || value->type != V_ASN1_SEQUENCE || value->value.sequence->length < 10) continue;
      const unsigned char* p = value->value.sequence->data;
      Pkcs7Ptr nested(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
      if (nested && PKCS7_type_is_signed(nested.get())) out.push_back(std::move(nested));
    }
  }
  // Failed decoding attempts are expected here and leave queued errors that would otherwise show
  // up in the message of an unrelated later failure.
  ERR_clear_error();
  return out;
}

// The first signing time: each signer's own, then its counter-signers', then
// its nested signatures', depth first.
std::optional<std::string> first_signing_date(PKCS7* p7, int depth = 0) {
  // Nesting depth is set by the file, so recursion stops after nine levels, depths 0 to 8.
  if (depth > 8 || !PKCS7_type_is_signed(p7)) return std::nullopt;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, i);
    if (auto date = local_date(signing_time_of(si))) return date;
    auto counters = counter_signers(si);
    for (auto* counter : counters) {
      if (auto date = local_date(signing_time_of(counter))) {
        // The date is an independent string, so the signers can be released before it is returned.
        free_signers(counters);
        return date;
      }
    }
    free_signers(counters);
    for (auto& nested : nested_messages(si)) {
      if (auto date = first_signing_date(nested.get(), depth + 1)) return date;
    }
  }
  return std::nullopt;
}

// The subject as "CN=…, O=…, C=…": most specific part first, values with
// separators quoted.
std::string subject_text(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string out;
  // Certificates usually store the broadest part first, so walking backwards turns C, O, CN into
  // CN, O, C.
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    // State and e-mail get the short keys S and E instead of OpenSSL's own short names; types
    // without a known name fall back to their numeric identifier.
    std::string key = nid == NID_stateOrProvinceName ? "S"
                      : nid == NID_pkcs9_emailAddress ? "E"
                      : nid != NID_undef               ? OBJ_nid2sn(nid)
                                                       : "OID." + oid_text(X509_NAME_ENTRY_get_object(entry));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // A failed conversion gives an empty value and leaves the pointer null, which OPENSSL_free
    // accepts.
    std::string value = len >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len)) : "";
    OPENSSL_free(utf8);
    bool quote = value.find_first_of(",+=\"\n<>#;") != std::string::npos ||
                 (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (quote) {
      std::string quoted = "\"";
      // Inner quotes are doubled, so the value a "b" is written as "a ""b""" with the enclosing
      // pair.
      for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      value = quoted + "\"";
    }
    if (!out.empty()) out += ", ";
    out += key + "=" + value;
  }
  return out;
}

// Whether the certificate's subject has exactly one organisation and that is
// the publisher as a whole. The common name is the signer's own choice of
// words (any organisation may call its certificate by the publisher's name).
bool names_publisher(X509* cert, std::string_view publisher) {
  X509_NAME* name = X509_get_subject_name(cert);
  int organisations = 0;
  bool match = false;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_organizationName) continue;
    ++organisations;
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // Each organisation entry overwrites the result, which is sound only together with the final
    // count test: with two entries the answer is false even if both equal the publisher.
    match = len >= 0 &&
            publisher_value_match(std::string_view(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len)),
                                  publisher);
    OPENSSL_free(utf8);
  }
  return organisations == 1 && match;
}

// Whether a digest is strong enough for a signature we rely on: SHA-256 or
// stronger (MD5 and SHA-1 allow forged collisions).
bool strong_digest(const EVP_MD* md) {
  // A null digest, meaning an unknown algorithm, maps to NID_undef and falls into the refusing
  // default. The list is an allow list, so a new algorithm is refused until it is added.
  switch (md ? EVP_MD_get_type(md) : NID_undef) {
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha3_256:
    case NID_sha3_384:
    case NID_sha3_512:
      return true;
    default:
      return false;
  }
}

// Returns none when the digest is acceptable. An unrecognised algorithm gets the same verdict with
// a placeholder in place of its name.
std::optional<Verdict> weak_digest_verdict(const EVP_MD* md) {
  if (strong_digest(md)) return std::nullopt;
  const char* name = md ? OBJ_nid2sn(EVP_MD_get_type(md)) : "未知";
  return Verdict{"UnknownError", std::string("签名摘要算法过弱：") + name + "（至少需要 SHA-256）"};
}

// Looks up the certificate that the signer names by issuer and serial number. The message must
// already be known to be signed, and the result is borrowed from its certificate stack. For a
// counter-signer, the enclosing message is searched.
X509* signer_certificate(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (!certs || !si->issuer_and_serial) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
}

// Checks the signer's signature: the content digest against its messageDigest
// attribute and the signature over its signed attributes (or, without them,
// over the content digest).
std::optional<Verdict> check_signer_signature(PKCS7_SIGNER_INFO* si, X509* cert,
                                              const std::function<std::optional<std::string>(const EVP_MD*)>& content_digest) {
  // The signer's own algorithm is used for the content digest as well, so the callback must hash
  // whatever this signer covers: the file, the indirect data, another signature value or a token's
  // content.
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (!md) return Verdict{"UnknownError", "不支持的摘要算法 " + oid_text(si->digest_alg->algorithm)};
  auto digest = content_digest(md);
  if (!digest) return Verdict{"UnknownError", "读取被签名内容失败"};
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return Verdict{"UnknownError", "签名证书的公钥无法读取"};
  const ASN1_OCTET_STRING* sig = si->enc_digest;

  if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    ASN1_OCTET_STRING* stated = PKCS7_digest_from_attributes(si->auth_attr);
    // Comparing lengths first keeps memcmp inside both buffers. This step ties the attributes to
    // the content; the signature check further down covers only the attributes.
    if (!stated || static_cast<std::size_t>(stated->length) != digest->size() ||
        std::memcmp(stated->data, digest->data(), digest->size()) != 0) {
      return Verdict{"HashMismatch", "文件内容与签名中的摘要不一致"};
    }
    unsigned char* attrs = nullptr;
    // In the message the attributes carry a context tag, but the signature covers them encoded as
    // a SET. This template writes that form and keeps the received order, since re-sorting could
    // change the signed bytes.
    int attrs_len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (attrs_len <= 0) return Verdict{"UnknownError", openssl_error()};
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes the encoded attributes itself, so it is given the data and not a
    // digest.
    int ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx.get(), sig->data, static_cast<std::size_t>(sig->length), attrs,
                              static_cast<std::size_t>(attrs_len)) == 1;
    OPENSSL_free(attrs);
    if (!ok) return Verdict{"HashMismatch", "签名值校验失败: " + openssl_error()};
    return std::nullopt;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Here the signature covers the content digest directly, so the plain key check gets the digest
  // already computed. The digest type has to be set after the init call and before verifying,
  // because RSA padding can name the hash algorithm.
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig->data, static_cast<std::size_t>(sig->length),
                            reinterpret_cast<const unsigned char*>(digest->data()), digest->size()) == 1;
  if (!ok) return Verdict{"HashMismatch", "签名值校验失败: " + openssl_error()};
  return std::nullopt;
}

// Whether the certificate's extended key usages name `wanted`; none when it
// has no such extension. `any` counts anyExtendedKeyUsage as every usage.
std::optional<bool> eku_allows(X509* cert, int wanted, bool any) {
  int critical = 0;
  EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  // critical is -1 only if the extension is absent. A null result with another value means it is
  // repeated or cannot be decoded, which counts as not allowing the usage.
  if (!eku) return critical == -1 ? std::nullopt : std::optional<bool>(false);
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i));
    if (nid == wanted || (any && nid == NID_anyExtendedKeyUsage)) return true;
  }
  return false;
}

// The signer's certificate for the usage `wanted` (code signing, time
// stamping), as Windows takes it: the usage named in the leaf itself, a key
// usage (when present) that allows digital signatures, no certificate
// authority as signer, and every certificate above it that limits its usages
// naming this one too. None when it may sign; else why not.
std::optional<std::string> usage_refusal(X509_STORE_CTX* ctx, X509* cert, int wanted) {
  // Comparing with true refuses both a false answer and a missing extension. Passing false for
  // `any` means a leaf that names only anyExtendedKeyUsage is refused too.
  if (eku_allows(cert, wanted, false) != true) {
    return wanted == NID_code_sign ? "签名证书不允许用于代码签名" : "时间戳证书不允许用于时间戳";
  }
  const uint32_t key_usage = X509_get_key_usage(cert);
  // UINT32_MAX means the certificate has no key usage extension and so no restriction from it.
  if (key_usage != UINT32_MAX && (key_usage & KU_DIGITAL_SIGNATURE) == 0) return "签名证书的密钥用法不允许数字签名";
  if (X509_check_ca(cert) != 0) return "签名证书是证书颁发机构的证书";
  // The chain exists only after X509_verify_cert has succeeded on this context. Index 0 is the
  // leaf, already examined, so the loop starts at 1 and runs through the root.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    // Comparing with false lets a missing extension pass, unlike the test on the leaf: an issuer
    // without usage limits does not restrict what lies below it.
    if (eku_allows(sk_X509_value(chain, i), wanted, true) == false) return "证书链中的证书不允许用于代码签名";
  }
  return std::nullopt;
}

// Chains the certificate to the trusted roots at `at` (now when none); the
// certificate must allow the extended key usage `eku`.
std::optional<Verdict> check_chain(X509* cert, STACK_OF(X509)* extra, X509_STORE* roots, std::optional<time_t> at,
                                   int eku) {
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // Certificates in `extra` come from the signature itself and serve only as material for building
  // the path; trust comes from `roots`.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, cert, extra) != 1) return Verdict{"UnknownError", openssl_error()};
  // Leaves the question of usage to usage_refusal, which runs once a chain has been built.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  // Judges validity periods at the given moment. A certificate valid from 2020 to 2023 with a
  // timestamp from 2022 still passes the date check in a later year, but fails it without a
  // timestamp.
  if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Verdict{"NotTrusted", std::string("证书链校验失败: ") + X509_verify_cert_error_string(code)};
  }
  if (auto refused = usage_refusal(ctx.get(), cert, eku)) return Verdict{"NotTrusted", *refused};
  return std::nullopt;
}

// Seconds since the epoch, read as UTC; a null or unreadable time gives none.
std::optional<time_t> asn1_seconds(const ASN1_TIME* time) {
  struct tm utc {};
  if (!time || ASN1_TIME_to_tm(time, &utc) != 1) return std::nullopt;
  return timegm(&utc);
}

// The time of a verified timestamp of the signer: a PKCS #9 counter-signature
// over its signature value, or an RFC 3161 token whose imprint is the hash of
// that value. None when there is none that verifies.
std::optional<time_t> verified_timestamp(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509_STORE* roots) {
  // Both kinds of timestamp cover the signer's signature value, not the file, so this view is what
  // their digests are compared with.
  std::string_view signature(reinterpret_cast<const char*>(si->enc_digest->data),
                             static_cast<std::size_t>(si->enc_digest->length));
  auto counters = counter_signers(si);
  std::optional<time_t> found;
  for (auto* counter : counters) {
    X509* tsa = signer_certificate(p7, counter);
    auto when = asn1_seconds(signing_time_of(counter));
    if (!tsa || !when) continue;
    auto digest = [&](const EVP_MD* md) { return digest_of(md, signature); };
    // A filled verdict means failure, so this counter-signer is skipped and the next one tried.
    if (check_signer_signature(counter, tsa, digest)) continue;
    // The timestamp certificate is judged at the time it states itself, so it may have expired
    // since.
    if (check_chain(tsa, p7->d.sign->cert, roots, when, NID_time_stamp)) continue;
    found = when;
    // Leaving the loop instead of returning lets the decoded counter-signers be freed first.
    break;
  }
  free_signers(counters);
  if (found) return found;

  STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    if (oid_text(X509_ATTRIBUTE_get0_object(attr)) != kRfc3161Token) continue;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_SEQUENCE) continue;
    const unsigned char* p = value->value.sequence->data;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
    if (!token || !PKCS7_type_is_signed(token.get())) continue;
    // The token's content is an OCTET STRING whose bytes are again DER; those bytes are parsed
    // below and are also what the token's signer signed.
    PKCS7* inner = token->d.sign->contents;
    if (!inner || !inner->d.other || inner->d.other->type != V_ASN1_OCTET_STRING) continue;
    std::string_view tst(reinterpret_cast<const char*>(inner->d.other->value.octet_string->data),
                         static_cast<std::size_t>(inner->d.other->value.octet_string->length));
    // TSTInfo: version, policy, messageImprint {algorithm, hash}, serial, genTime.
    auto seq = read_tlv(tst, 0);
    if (!seq) continue;
    // Siblings are reached through end() and children through value_at. Each step is empty if the
    // one before it was, so testing gen_time, hash and oid afterwards covers the whole walk.
    auto version = read_tlv(tst, seq->value_at);
    auto policy = version ? read_tlv(tst, version->end()) : std::nullopt;
    auto imprint = policy ? read_tlv(tst, policy->end()) : std::nullopt;
    auto serial = imprint ? read_tlv(tst, imprint->end()) : std::nullopt;
    auto gen_time = serial ? read_tlv(tst, serial->end()) : std::nullopt;
    auto algorithm = imprint ? read_tlv(tst, imprint->value_at) : std::nullopt;
    auto hash = algorithm ? read_tlv(tst, algorithm->end()) : std::nullopt;
    auto oid = algorithm ? read_tlv(tst, algorithm->value_at) : std::nullopt;
    if (!gen_time || gen_time->tag != V_ASN1_GENERALIZEDTIME || !hash || !oid) continue;
    // The decoder needs the complete identifier element. It is the first child of the algorithm,
    // so it starts at algorithm->value_at and ends at oid->end().
    const unsigned char* op = reinterpret_cast<const unsigned char*>(tst.data()) + algorithm->value_at;
    ObjectPtr md_obj(d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(oid->end() - algorithm->value_at)));
    const EVP_MD* md = md_obj ? EVP_get_digestbyobj(md_obj.get()) : nullptr;
    auto expected = digest_of(md, signature);
    // Ties the token to this signature; without it, a genuine token issued for another file would
    // lend its time to this one.
    if (!expected || *expected != tst.substr(hash->value_at, hash->value_len)) continue;
    STACK_OF(PKCS7_SIGNER_INFO)* token_signers = PKCS7_get_signer_info(token.get());
    if (sk_PKCS7_SIGNER_INFO_num(token_signers) < 1) continue;
    PKCS7_SIGNER_INFO* tsi = sk_PKCS7_SIGNER_INFO_value(token_signers, 0);
    X509* tsa = signer_certificate(token.get(), tsi);
    ASN1_GENERALIZEDTIME* gt = ASN1_GENERALIZEDTIME_new();
    // The setter needs a terminated string, which a view into the token does not provide. It also
    // refuses text that is not a well-formed time.
    std::string gen_text(tst.substr(gen_time->value_at, gen_time->value_len));
    bool parsed = gt && ASN1_GENERALIZEDTIME_set_string(gt, gen_text.c_str()) == 1;
    auto when = parsed ? asn1_seconds(gt) : std::nullopt;
    ASN1_GENERALIZEDTIME_free(gt);
    if (!tsa || !when) continue;
    // The token's signer covers the raw content bytes, so they are hashed here, while the imprint
    // test above hashed the signature value.
    auto digest = [&](const EVP_MD* m) { return digest_of(m, tst); };
    if (check_signer_signature(tsi, tsa, digest)) continue;
    if (check_chain(tsa, token->d.sign->cert, roots, when, NID_time_stamp)) continue;
    return when;
  }
  // Rejected candidates may leave errors queued, which must not surface in the messages of the
  // chain check that follows.
  ERR_clear_error();
  return std::nullopt;
}

// signer and cert point into p7. Moving the struct is fine because the PKCS7 object stays where it
// is on the heap, but they dangle once p7 is released.
struct Signature {
  Pkcs7Ptr p7;
  PKCS7_SIGNER_INFO* signer = nullptr;
  X509* cert = nullptr;
};

// Parses the SignedData and finds its first signer and that signer's certificate.
std::variant<Signature, Verdict> parse_signed_data(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Signature sig;
  sig.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!sig.p7 || !PKCS7_type_is_signed(sig.p7.get())) return Verdict{"UnknownError", "签名数据无法解析: " + openssl_error()};
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(sig.p7.get());
  if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) return Verdict{"NotSigned", "签名数据中没有签名者"};
  // Further signers in the message are not examined; the verdict and the reported subject both
  // belong to this one.
  sig.signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  sig.cert = signer_certificate(sig.p7.get(), sig.signer);
  if (!sig.cert) return Verdict{"UnknownError", "签名数据中缺少签名证书"};
  return sig;
}

// Starts from an empty store, so the given file is the sole source of roots; the system's
// certificates are not added. Null means the file could not be loaded.
StorePtr load_roots(const fs::path& file) {
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  return store;
}

// What the PE parse yields: the signature bytes and the three holes of the image hash.
struct PeLayout {
  // File offset of the 4-byte checksum, skipped because it is written after hashing.
  std::uint64_t checksum_at = 0;
  // File offset of the 8-byte directory entry for the certificate table, which changes when a
  // signature is attached.
  std::uint64_t security_entry_at = 0;
  // File offset where the certificate table begins, and so the end of the hashed range.
  std::uint64_t table_at = 0;
  std::string der;
};

std::variant<PeLayout, Verdict> read_pe(const File& file) {
  const Verdict not_pe{"NotSupportedFileFormat", "文件不是有效的 PE 映像"};
  auto dos = file.read(0, 0x40);
  if (!dos) return not_pe;
  // The DOS header stores the offset of the PE header at 0x3c. It is held in 64 bits, so the
  // additions below cannot wrap.
  std::uint64_t nt = le32(*dos, 0x3c);
  // 24 bytes cover the 4-byte PE mark and the 20-byte COFF header, whose optional header size is
  // at 4 + 16 = 20.
  auto coff = file.read(nt, 24);
  if (!coff || coff->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return not_pe;
  std::uint64_t optional_size = le16(*coff, 20);
  std::uint64_t opt = nt + 24;
  auto header = file.read(opt, optional_size);
  if (!header || optional_size < 2) return not_pe;
  std::uint16_t magic = le16(*header, 0);
  // PE32 (0x10b) and PE32+ (0x20b) keep the directory count at different places, because the wider
  // format has 8-byte fields before it.
  std::uint64_t count_at = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (count_at == 0 || optional_size < count_at + 4) return not_pe;
  std::uint64_t directories = count_at + 4;
  // The certificate table is directory 4, so five entries must exist both by the stated count and
  // within the header. For PE32+ the directories start at 112, entry 4 is at 144, and the header
  // needs at least 152 bytes.
  if (le32(*header, count_at) < 5 || optional_size < directories + 5 * 8) return not_pe;

  PeLayout pe;
  pe.checksum_at = opt + 64;
  pe.security_entry_at = opt + directories + 4 * 8;
  // Unlike the other directories, this one holds a file offset and not a memory address, so it can
  // be used for reading directly.
  std::uint64_t table_at = le32(*header, directories + 4 * 8);
  std::uint64_t table_size = le32(*header, directories + 4 * 8 + 4);
  if (table_at == 0 || table_size == 0) return Verdict{"NotSigned", "文件没有数字签名"};
  // Requiring the table to follow the headers keeps the three ranges of image_hash in ascending
  // order. The size comparison is arranged so that it cannot overflow.
  if (table_at < opt + optional_size || table_at > file.size() || table_size > file.size() - table_at) {
    return Verdict{"HashMismatch", "证书表超出文件范围"};
  }
  auto entry = file.read(table_at, 8);
  if (!entry) return Verdict{"HashMismatch", "证书表超出文件范围"};
  std::uint64_t length = le32(*entry, 0);
  std::uint16_t type = le16(*entry, 6);
  // The length includes the entry's 8-byte header, so the lower bound also keeps length - 8 from
  // wrapping.
  if (length < 8 || length > table_size) return Verdict{"HashMismatch", "证书表项长度无效"};
  if (type != 2) return Verdict{"NotSigned", "证书表中没有 PKCS #7 签名"};
  if (length - 8 > kMaxSignatureBytes) return Verdict{"UnknownError", "签名数据过大"};
  auto der = file.read(table_at + 8, length - 8);
  if (!der) return Verdict{"HashMismatch", "证书表超出文件范围"};
  pe.table_at = table_at;
  pe.der = std::move(*der);
  return pe;
}

// The Authenticode image hash: the file up to the certificate table, without
// the checksum and the certificate table's directory entry.
std::optional<std::string> image_hash(const File& file, const PeLayout& pe, const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  // The three ranges feed one running digest, so their order is part of the result. With the PE
  // header at 128 in a PE32+ file and the table at 10240, the hashed ranges are 0 to 216, 220 to
  // 296 and 304 to 10240, ends excluded.
  auto sink = [&](const char* data, std::size_t len) { EVP_DigestUpdate(ctx.get(), data, len); };
  if (!file.stream(0, pe.checksum_at, sink) || !file.stream(pe.checksum_at + 4, pe.security_entry_at, sink) ||
      !file.stream(pe.security_entry_at + 8, pe.table_at, sink)) {
    return std::nullopt;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// SpcIndirectDataContent: the bytes inside its outer SEQUENCE (what the
// signer's messageDigest covers), the image digest's algorithm and value.
struct IndirectData {
  std::string signed_bytes;
  const EVP_MD* md = nullptr;
  std::string digest;
};

std::optional<IndirectData> read_indirect_data(PKCS7* p7) {
  PKCS7* contents = p7->d.sign->contents;
  // Refuses messages that sign something else, since their content would not describe an image.
  if (!contents || oid_text(contents->type) != kSpcIndirectData) return std::nullopt;
  ASN1_TYPE* other = contents->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE) return std::nullopt;
  std::string_view der(reinterpret_cast<const char*>(other->value.sequence->data),
                       static_cast<std::size_t>(other->value.sequence->length));
  auto outer = read_tlv(der, 0);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  // The first child is stepped over; the second holds the algorithm followed by the digest value.
  auto data = read_tlv(der, outer->value_at);
  auto digest_info = data ? read_tlv(der, data->end()) : std::nullopt;
  auto algorithm = digest_info ? read_tlv(der, digest_info->value_at) : std::nullopt;
  auto oid = algorithm ? read_tlv(der, algorithm->value_at) : std::nullopt;
  auto digest = algorithm ? read_tlv(der, algorithm->end()) : std::nullopt;
  // 0x06 is an object identifier and 0x04 an octet string. Testing these two also covers the
  // earlier steps, because an empty step leaves the later ones empty.
  if (!oid || oid->tag != 0x06 || !digest || digest->tag != 0x04) return std::nullopt;
  const unsigned char* op = reinterpret_cast<const unsigned char*>(der.data()) + algorithm->value_at;
  ObjectPtr md_obj(d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(oid->end() - algorithm->value_at)));
  IndirectData out;
  out.md = md_obj ? EVP_get_digestbyobj(md_obj.get()) : nullptr;
  if (!out.md) return std::nullopt;
  // value_at leaves out the outer tag and length, which the messageDigest attribute does not
  // cover; hashing the full element would never match.
  out.signed_bytes = std::string(der.substr(outer->value_at, outer->value_len));
  out.digest = std::string(der.substr(digest->value_at, digest->value_len));
  return out;
}

// The caller must ensure four bytes at `at`. Going through unsigned char prevents sign extension:
// the bytes 00 00 05 DC give 1500.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Changes only status and error, so a subject or date already found stays in the report beside a
// failure.
void set_verdict(ProbeReport& report, std::string status, std::string error) {
  report.status = std::move(status);
  report.error = std::move(error);
}

// Verifies a parsed signature: the signer's signature over the content, the
// chain at the verified timestamp (else now) and the code-signing usage.
void verify(ProbeReport& report, Signature& sig, X509_STORE* roots,
            const std::function<std::optional<std::string>(const EVP_MD*)>& content_digest) {
  // Runs before the cryptographic checks, so a weak digest is reported as such even if the
  // signature would match.
  if (auto weak = weak_digest_verdict(EVP_get_digestbyobj(sig.signer->digest_alg->algorithm))) {
    set_verdict(report, weak->status, weak->error);
    return;
  }
  if (auto bad = check_signer_signature(sig.signer, sig.cert, content_digest)) {
    set_verdict(report, bad->status, bad->error);
    return;
  }
  // None is a normal outcome, not an error: the chain is then judged at the current time.
  auto at = verified_timestamp(sig.p7.get(), sig.signer, roots);
  if (auto bad = check_chain(sig.cert, sig.p7->d.sign->cert, roots, at, NID_code_sign)) {
    set_verdict(report, bad->status, bad->error);
    return;
  }
  // Reached only when all the checks above have passed; this is the one place where valid becomes
  // true.
  report.status = "Valid";
  report.valid = true;
  report.error.reset();
}

// Parses the signature and reports its signer's subject and signing date;
// none (with the verdict set) when it cannot be parsed.
std::optional<Signature> open_signature(ProbeReport& report, std::string_view der, std::string_view publisher) {
  auto parsed = parse_signed_data(der);
  if (auto* bad = std::get_if<Verdict>(&parsed)) {
    set_verdict(report, bad->status, bad->error);
    return std::nullopt;
  }
  auto& sig = std::get<Signature>(parsed);
  // These fields describe what the message claims and are filled even if it later fails, so
  // matched has meaning only together with valid.
  report.subject = subject_text(sig.cert);
  report.matched = names_publisher(sig.cert, publisher);
  report.signed_at = first_signing_date(sig.p7.get());
  // sig is a reference into the variant, so it must be moved explicitly; the owning pointer inside
  // cannot be copied.
  return std::move(sig);
}

// The signatures nested in the first signer's unsigned attributes (a file
// signed twice), as DER SignedData.
std::vector<std::string> nested_signature_ders(PKCS7_SIGNER_INFO* si) {
  std::vector<std::string> out;
  STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
  // Both loops test the limit of eight, which bounds the work a file with many nested signatures
  // can cause.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs) && out.size() < 8; ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    if (oid_text(X509_ATTRIBUTE_get0_object(attr)) != kNestedSignature) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attr) && out.size() < 8; ++v) {
      ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, v);
      if (!value || value->type != V_ASN1_SEQUENCE) continue;
      // Copies the bytes, so the list does not depend on the message they came from.
      out.emplace_back(reinterpret_cast<const char*>(value->value.sequence->data),
                       static_cast<std::size_t>(value->value.sequence->length));
    }
  }
  return out;
}

// Checks one Authenticode signature of the image: its image digest (SHA-256
// or stronger) against the file, then the signer and its chain.
void verify_pe_signature(ProbeReport& report, const File& file, const PeLayout& pe, Signature& sig,
                         X509_STORE* roots) {
  // Links two digests: the image hash must equal the one stated in the signed content, and verify
  // then shows that the signer signed that content. Either check alone would leave the file
  // unbound to the signer.
  auto indirect = read_indirect_data(sig.p7.get());
  if (!indirect) {
    set_verdict(report, "UnknownError", "签名内容不是 Authenticode 映像摘要");
    return;
  }
  if (auto weak = weak_digest_verdict(indirect->md)) {
    set_verdict(report, weak->status, weak->error);
    return;
  }
  auto actual = image_hash(file, pe, indirect->md);
  if (!actual) {
    set_verdict(report, "UnknownError", "读取文件失败");
    return;
  }
  if (*actual != indirect->digest) {
    set_verdict(report, "HashMismatch", "文件内容与签名中的映像摘要不一致");
    return;
  }
  // The signer covers the indirect data and not the file, so the callback hashes those bytes with
  // whatever algorithm the signer uses.
  verify(report, sig, roots, [&](const EVP_MD* md) { return digest_of(md, indirect->signed_bytes); });
}

// The first signature and those nested in it are tried in turn: the first
// that verifies gives the verdict and the signer; when none does, the first
// signature's verdict stands.
void probe_pe(ProbeReport& report, const File& file, X509_STORE* roots, std::string_view publisher) {
  auto layout = read_pe(file);
  if (auto* bad = std::get_if<Verdict>(&layout)) {
    set_verdict(report, bad->status, bad->error);
    return;
  }
  auto& pe = std::get<PeLayout>(layout);
  auto opened = open_signature(report, pe.der, publisher);
  if (!opened) return;
  const std::vector<std::string> nested = nested_signature_ders(opened->signer);
  // The first check works on a copy so that `report` keeps the descriptive fields without a
  // verdict, as a starting point for the nested attempts.
  ProbeReport first = report;
  verify_pe_signature(first, file, pe, *opened, roots);
  if (first.valid || nested.empty()) {
    report = std::move(first);
    return;
  }
  for (const auto& der : nested) {
    auto parsed = parse_signed_data(der);
    auto* sig = std::get_if<Signature>(&parsed);
    // A nested message that cannot be parsed is skipped without changing the verdict.
    if (!sig) continue;
    // Subject and match are replaced for the nested signer, while the signing date stays the one
    // found for the outer message, whose search already went into nested signatures.
    ProbeReport attempt = report;
    attempt.subject = subject_text(sig->cert);
    attempt.matched = names_publisher(sig->cert, publisher);
    verify_pe_signature(attempt, file, pe, *sig, roots);
    if (attempt.valid) {
      report = std::move(attempt);
      return;
    }
  }
  report = std::move(first);
}

void probe_elf(ProbeReport& report, const File& file, X509_STORE* roots, std::string_view publisher) {
  // 28 marker bytes plus 12 trailer bytes, 40 in all.
  const std::uint64_t tail = kElfMagic.size() + kElfTrailerBytes;
  // A file shorter than this cannot be signed; testing first also keeps the subtraction from
  // wrapping.
  auto trailer = file.size() >= tail ? file.read(file.size() - tail, tail) : std::nullopt;
  if (!trailer || trailer->substr(kElfTrailerBytes) != kElfMagic) {
    set_verdict(report, "NotSigned", "文件没有数字签名");
    return;
  }
  std::uint64_t sig_len = be32(*trailer, 8);
  if ((*trailer)[2] != 2) {
    set_verdict(report, "NotSupportedFileFormat", "附加签名不是 PKCS #7 格式");
    return;
  }
  if (sig_len > kMaxSignatureBytes) {
    set_verdict(report, "UnknownError", "签名数据过大");
    return;
  }
  // This bound makes the subtraction for content_end come out at zero or more.
  if (sig_len == 0 || sig_len > file.size() - tail) {
    set_verdict(report, "HashMismatch", "附加签名超出文件范围");
    return;
  }
  // The file is laid out as content, signature, trailer, marker. With 10000 bytes and a 1500-byte
  // signature, the content ends at 8460 and the signature at 9960.
  std::uint64_t content_end = file.size() - tail - sig_len;
  auto der = file.read(content_end, sig_len);
  if (!der) {
    set_verdict(report, "UnknownError", "读取文件失败");
    return;
  }
  auto opened = open_signature(report, *der, publisher);
  if (!opened) return;
  auto& sig = *opened;
  // The signature is detached, so the content digest is computed by streaming the file up to
  // content_end, with the algorithm that the signer names.
  verify(report, sig, roots, [&](const EVP_MD* md) -> std::optional<std::string> {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
    if (!file.stream(0, content_end, [&](const char* d, std::size_t n) { EVP_DigestUpdate(ctx.get(), d, n); })) {
      return std::nullopt;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), len);
  });
}

}  // namespace

bool publisher_value_match(std::string_view value, std::string_view publisher) {
  // An empty publisher matches nothing, so a missing expectation cannot turn into a match. Unequal
  // lengths fail at once, which also keeps the loop within both strings.
  if (publisher.empty() || value.size() != publisher.size()) return false;
  // Folds ASCII letters only, independent of locale. Bytes of multi-byte UTF-8 characters are
  // compared exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < value.size(); ++i)
    if (lower(value[i]) != lower(publisher[i])) return false;
  return true;
}

// Does not throw for standard exceptions; failures come back in the report. The order matters: the
// file must be open and the roots loaded before the format is looked at, so a bad roots file is
// reported whatever the file's type.
ProbeReport probe_signature(const fs::path& path, std::string_view expected_publisher, const fs::path& trusted_roots) {
  ProbeReport report;
  try {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file has its own status and no error text; other open failures set the error and
      // keep the report's initial status.
      if (errno == ENOENT || errno == ENOTDIR) {
        report.status = "NotFound";
        return report;
      }
      report.error = std::string("打开文件失败: ") + std::strerror(errno);
      return report;
    }
    struct stat st {};
    // The later bounds checks rely on st_size, which is a content length for regular files but not
    // for pipes or devices.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      set_verdict(report, "NotSupportedFileFormat", "不是普通文件");
      return report;
    }
    // From here the File closes the descriptor, including when an exception unwinds; the exits
    // above this point close it by hand if it was opened.
    File file(fd, static_cast<std::uint64_t>(st.st_size));
    StorePtr roots = load_roots(trusted_roots);
    if (!roots) {
      ERR_clear_error();
      report.error = "无法读取受信任根证书 " + trusted_roots.string();
      return report;
    }
    // Asking for no more than the file holds makes a tiny or empty file yield a short head, which
    // then falls through to the unsupported format.
    auto head = file.read(0, std::min<std::uint64_t>(4, file.size())).value_or("");
    if (head.starts_with("MZ")) {
      probe_pe(report, file, roots.get(), expected_publisher);
    } else if (head == "\x7f" "ELF") {
      // The literal in the test above is split because E is a hex digit and would otherwise be
      // read as part of the \x7f escape.
      probe_elf(report, file, roots.get(), expected_publisher);
    } else {
      set_verdict(report, "NotSupportedFileFormat", "不支持的文件格式");
    }
  } catch (const std::exception& e) {
    // Starts again from a blank report, so fields filled before the exception do not appear beside
    // its message.
    report = ProbeReport{};
    report.error = e.what();
  }
  // The OpenSSL error queue belongs to the thread, so leftovers would reach whatever uses the
  // library next.
  ERR_clear_error();
  return report;
}

std::string report_json(const ProbeReport& report) {
  // The ordered variant keeps the keys in insertion order instead of sorting them.
  nlohmann::ordered_json j;
  // An absent value becomes JSON null, so all six keys are present in the output.
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  j["Status"] = report.status;
  j["Subject"] = text(report.subject);
  j["Valid"] = report.valid;
  j["Matched"] = report.matched;
  j["SignedAt"] = text(report.signed_at);
  j["Error"] = text(report.error);
  // An indent of -1 gives a single line. Subjects, paths and system messages may hold invalid
  // UTF-8, which the replace handler substitutes where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vornw::probe
