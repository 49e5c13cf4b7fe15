#pragma once
// Whole-file reads and atomic whole-file writes.
#include <expected>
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

// The step of an atomic replacement that failed: writing the new content (the
// refusals before anything is written included) or putting it in the target's
// place (a folder standing there, or the rename).
enum class ReplaceStep { write, replace };
struct ReplaceFailure {
  ReplaceStep step;
  std::string text;  // the system's error text
};

// write_file_atomic, telling which step failed. Error: the step and the
// system's error text; no temporary file is left behind.
std::expected<void, ReplaceFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                             std::string_view bytes);

}  // namespace vornw
