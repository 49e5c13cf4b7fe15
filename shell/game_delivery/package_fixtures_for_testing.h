#pragma once
// Test helper: a file's MD5 computed here (never by the code under test) and
// a folder zipped by the zip tool into a game package. Header only; link
// OpenSSL::Crypto.
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "base/test_support.h"

namespace vornw::testing {

inline std::string md5_of(const std::filesystem::path& path) {
  const std::string bytes = slurp(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// Zips the folder's content (paths relative to it); true when zip succeeded.
inline bool zip_folder(const std::filesystem::path& tree, const std::filesystem::path& zip) {
  return run({"/bin/sh", "-c", "cd '" + tree.string() + "' && zip -q -r '" + zip.string() + "' ."}).exit_code == 0;
}

}  // namespace vornw::testing
