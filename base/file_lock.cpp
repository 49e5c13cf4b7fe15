/*
 * Takes an exclusive flock on a file named after the shared one and ties it to a movable object
 * holding the descriptor. A descriptor of -1 marks an object that holds no lock, such as one moved
 * from.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vornw {

SidecarLock::SidecarLock(SidecarLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SidecarLock& SidecarLock::operator=(SidecarLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SidecarLock::~SidecarLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

std::filesystem::path sidecar_lock_path(const std::filesystem::path& file) {
  std::filesystem::path lock = file;
  lock += ".lock";
  return lock;
}

Result<SidecarLock> lock_sidecar(const std::filesystem::path& file) {
  const auto lock_path = sidecar_lock_path(file);
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(sys_error_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return fail(sys_error_text(err));
  }
  return SidecarLock(fd);
}

}  // namespace vornw
