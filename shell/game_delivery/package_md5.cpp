/*
 * Streams a file through OpenSSL's MD5 in fixed-size reads and gives the digest as hexadecimal
 * text, which md5_matches then compares with a published one. Failures to open, to set up the
 * digest or to read share one error text.
 */
#include "shell/game_delivery/package_md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "base/utf.h"
#include "platform/no_follow.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

// Reads go by 1 MiB, so memory use does not grow with the package.
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

Result<std::string> file_md5_certutil(const fs::path& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail("certutil 未返回有效 MD5。");
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a longer read-ahead
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return fail("certutil 未返回有效 MD5。");
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before it moved data, so it is repeated.
      if (errno == EINTR) continue;
      return fail("certutil 未返回有效 MD5。");
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool md5_matches(std::string_view computed, std::string_view expected) {
  // Without the length tests two empty strings would match.
  return computed.size() == 32 && expected.size() == 32 && ascii_iequals(computed, expected);
}

}  // namespace vornw::shell
