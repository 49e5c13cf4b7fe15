#pragma once
// The package's MD5 check: the digest of a file, and its comparison with the
// digest the package index gives.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// The file's MD5 as 32 lower-case hexadecimal digits, computed in process.
// Error: "certutil 未返回有效 MD5。" when the file cannot be read.
Result<std::string> file_md5_certutil(const std::filesystem::path& path);

// Both 32 characters and equal ignoring ASCII case.
bool md5_matches(std::string_view computed, std::string_view expected);

}  // namespace vornw::shell
