#pragma once
// Whole-file reads and atomic whole-file writes.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw {

// Reads the whole file. Error: the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file with `bytes`: writes a temporary file in the same folder,
// flushes it to disk and renames it over the target. A target that exists and
// may not be written (or a folder that may not be written) is refused before
// anything is written. The parent folder must exist. Error: the system's error
// text (callers add their own wording and the path).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vornw
