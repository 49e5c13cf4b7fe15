#pragma once
// MD5 (RFC 1321) of files and texts, and the check of one downloaded update
// file. A digest's text form is 32 lower-case hexadecimal digits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "launcher/tstring.h"

namespace vornw::launcher {

using Md5Digest = std::array<unsigned char, 16>;

// An MD5 calculator: add blocks, then finish.
class CMD5Checksum {
 public:
  CMD5Checksum();
  virtual ~CMD5Checksum() = default;

  // The digest text of the block.
  static _tstringA GetMD5(const unsigned char* data, std::size_t length);

  // Adds bytes to the message.
  void Update(const unsigned char* data, std::size_t length);
  // Pads the message and returns its digest; the calculator starts over.
  Md5Digest Final();

 private:
  void reset();

  unsigned char buffer_[64];
  std::uint32_t count_[2];  // message length in bits, low word first
  std::uint32_t state_[4];
};

// The digest of the file's whole content, files above 4 GiB included; none
// when the file cannot be opened or read, or is empty.
std::optional<Md5Digest> Md5OfFile(const _tstringA& path);
// The digest of the block; none for a null pointer or a length of 0.
std::optional<Md5Digest> Md5OfBuffer(const void* data, std::size_t length);
// The digest's text; the empty text for none.
_tstringA Md5ToHex(const std::optional<Md5Digest>& digest);

// Whether the file exists and its content has the expected digest text
// (compared byte for byte, so upper-case digits never match). A path holding
// ".gz" is a compressed update file whose unpacked content is checked; one
// that cannot be unpacked fails silently. Content without a digest (an empty
// file) never passes. A mismatch logs "Failed to verify MD5 value of <path>".
bool VerifyFileMd5(_tstringA path, _tstringA expected);

}  // namespace vornw::launcher
