#pragma once
// Appending lines to a log-style file that stays open or is opened per line.
// The programs run as root and their log folders may be shared, so a link
// planted in the file's place is never followed and only a regular file is
// written; a new file gets an explicit mode.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vornw::platform {

// Opens (creating with `mode`) the file for appending and gives its descriptor,
// closed on exec. Errors: the system's error text: sys_error_text(ELOOP) for a
// link in the file's place, sys_error_text(EISDIR) for a folder, and for a
// FIFO, device or socket platform/atomic_file.h's kNotRegularFileText (a FIFO
// nobody reads: sys_error_text(ENXIO)), sys_error_text(EACCES) for a file
// without a write bit (read-only, also for root).
Result<int> open_for_append(const std::filesystem::path& file, unsigned mode = 0644);

// Writes all of `bytes` to the open file (at its end when it was opened for
// appending), in one write call where the system allows, so that lines of
// several processes do not cut into each other; a short write goes on from
// where it stopped. Error: the system's error text.
Status append_bytes(int fd, std::string_view bytes);

// Opens the file, appends `bytes` and closes it again. Errors: those above.
Status append_to_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0644);

}  // namespace vornw::platform
