/*
 * Opens the lock file without following links, hands the descriptor to a SidecarLock and polls
 * flock until it succeeds or the deadline passes. The lock lasts as long as that descriptor stays
 * open, so moving the object moves the lock. The lock file is not deleted on release: a waiter
 * could then lock the old file while a newcomer locks a new one.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "base/env_settings.h"
#include "platform/atomic_file.h"
#include "platform/no_follow.h"

namespace vornw::platform {
namespace {

constexpr std::chrono::milliseconds kDefaultWait{10'000};
constexpr std::chrono::milliseconds kRetryDelay{10};

}  // namespace

SidecarLock::SidecarLock(SidecarLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SidecarLock& SidecarLock::operator=(SidecarLock&& other) noexcept {
  if (this != &other) {
    // A lock already held by the target is released before the new one is taken over.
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
  // Appends to the name itself; "/=" would make a path below the file.
  lock += ".lock";
  return lock;
}

std::chrono::milliseconds sidecar_lock_wait() {
  return env_milliseconds("VORNW_FILE_LOCK_WAIT_MS").value_or(kDefaultWait);
}

Result<SidecarLock> lock_sidecar(const std::filesystem::path& file, std::optional<std::chrono::milliseconds> wait) {
  const auto lock_path = sidecar_lock_path(file);
  struct stat st {};
  auto opened = open_regular_file(lock_path, O_RDWR | O_CREAT, 0600, &st);
  if (!opened) {
    if (opened.error().not_regular()) return fail(std::string(kNotRegularFileText));
    return fail(sys_error_text(opened.error().error));
  }
  const int fd = opened->get();
  // Owns the descriptor from here on, so every failing return below closes it.
  SidecarLock lock(opened->release());
  // A lock file made world-readable by an older writer is closed to others
  // (a holder that opened it before keeps its descriptor until it lets go).
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);

  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(sidecar_lock_wait());
  for (;;) {
    // Tried before the deadline is checked, so a wait of zero still gets one attempt. With LOCK_NB
    // a held lock fails with EWOULDBLOCK instead of blocking past the deadline.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(sys_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) return fail(sys_error_text(EWOULDBLOCK));
    std::this_thread::sleep_for(kRetryDelay);
  }
}

}  // namespace vornw::platform
