#pragma once
// Whole-file reads and atomic whole-file writes.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::platform {

// The error text for a path that names something other than a regular file
// (a FIFO, a device, a socket).
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// The mode of a new file unless its writer asks for another; account and token
// stores ask for kPrivateFileMode.
inline constexpr unsigned kNewFileMode = 0644;
inline constexpr unsigned kPrivateFileMode = 0600;

// Reads the whole file. Only a regular file is read: a symbolic link in its
// place is not followed (sys_error_text(ELOOP)), and a FIFO or device is
// refused at once (kNotRegularFileText), a folder with sys_error_text(EISDIR).
// Error: the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

// Why a whole-file read failed: nothing by that name (ENOENT: the file, or a
// folder on its way, is not there), or anything else (a link in its place,
// something not a regular file, a folder, no permission, a read error).
enum class ReadFailureKind { missing, unreadable };
struct ReadFailure {
  ReadFailureKind kind;
  std::string text;  // the system's error text, as read_file gives it
  int error = 0;     // its error number (EINVAL for something not a regular file)
};

// read_file, telling a missing file from one that could not be read.
std::expected<std::string, ReadFailure> read_file_telling(const std::filesystem::path& path);

// Replaces the file with `bytes`: writes a temporary file in the same folder,
// flushes it to disk and renames it over the target. Refused before anything is
// written: a symbolic link in the target's place (sys_error_text(ELOOP); it is
// never followed), anything but a regular file (kNotRegularFileText), a file
// without any write bit (sys_error_text(EACCES), also for root: it stands for a
// read-only file), and a target or folder the caller may not write. A replaced
// file keeps its mode; a new one gets `new_file_mode` whatever the umask.
// Temporary files of this target left by writers that no longer run are
// removed first. The parent folder must exist. Error: the system's error text
// (callers add their own wording and the path).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         unsigned new_file_mode = kNewFileMode);
// write_file_atomic of the pieces' bytes one after another, for a large file
// put together from parts without joining them in memory first.
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                         unsigned new_file_mode = kNewFileMode);

// The step of an atomic replacement that failed: writing the new content (the
// refusals before anything is written included) or putting it in the target's
// place (a folder standing there, or the rename).
enum class ReplaceStep { write, replace };
struct ReplaceFailure {
  ReplaceStep step;
  std::string text;  // the system's error text
  int error = 0;     // its error number (EINVAL for something not a regular file)
};

// write_file_atomic, telling which step failed. Error: the step, the
// system's error text and number; no temporary file is left behind.
std::expected<void, ReplaceFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                             std::string_view bytes,
                                                             unsigned new_file_mode = kNewFileMode);

}  // namespace vornw::platform
