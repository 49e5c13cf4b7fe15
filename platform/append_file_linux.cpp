#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/atomic_file.h"

namespace vornw::platform {

Result<int> open_for_append(const std::filesystem::path& file, unsigned mode) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open.
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  // (A FIFO without a reader fails here already, with ENXIO.)
  if (fd < 0) return fail(sys_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sys_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(kNotRegularFileText));
  }
  // No write bit: a read-only file, also for root.
  if ((st.st_mode & 0222) == 0) {
    ::close(fd);
    return fail(sys_error_text(EACCES));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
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
