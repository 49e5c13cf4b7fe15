#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/atomic_file.h"
#include "platform/no_follow.h"

namespace vornw::platform {

Result<int> open_for_append(const std::filesystem::path& file, unsigned mode) {
  // Opened non-blocking, so that a FIFO in the file's place cannot hold the
  // open (one without a reader fails already, with ENXIO).
  struct stat st {};
  auto fd = open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT, mode, &st);
  if (!fd) {
    if (fd.error().not_regular()) return fail(std::string(kNotRegularFileText));
    return fail(sys_error_text(fd.error().error));
  }
  // No write bit: a read-only file, also for root.
  if ((st.st_mode & 0222) == 0) return fail(sys_error_text(EACCES));
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd->release();
}

Status append_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error_text(errno));
    }
    if (n == 0) return fail(sys_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status append_to_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
  auto fd = open_for_append(file, mode);
  if (!fd) return fail(fd.error());
  auto written = append_bytes(*fd, bytes);
  ::close(*fd);
  return written;
}

}  // namespace vornw::platform
