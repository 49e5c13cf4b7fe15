#pragma once
// An exclusive advisory lock (flock) on the sidecar file "<file>.lock", for
// read-modify-write cycles of a file that several processes share. Every
// holder opens its own descriptor, so threads of one process exclude each
// other too. The kernel frees the lock when its holder dies. The lock file is
// created with mode 0600 (nobody but its owner can open it, and so nobody else
// can hold the lock and block its users), and the wait for it is bounded.
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace vornw::platform {

class SidecarLock {
 public:
  SidecarLock(SidecarLock&& other) noexcept;
  SidecarLock& operator=(SidecarLock&& other) noexcept;
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;
  ~SidecarLock();

 private:
  friend Result<SidecarLock> lock_sidecar(const std::filesystem::path& file,
                                          std::optional<std::chrono::milliseconds> wait);
  explicit SidecarLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The sidecar lock file of `file`: its path with ".lock" added.
std::filesystem::path sidecar_lock_path(const std::filesystem::path& file);

// How long lock_sidecar waits by default: the setting VORNW_FILE_LOCK_WAIT_MS
// (milliseconds), else 10 seconds.
std::chrono::milliseconds sidecar_lock_wait();

// Takes the lock of `file` (its folder must exist), waiting at most `wait`
// (default: sidecar_lock_wait()). A link or anything but a regular file in the
// lock file's place is refused; an existing lock file that others may open is
// made 0600 first. Error: the system's error text
// (sys_error_text(EWOULDBLOCK) when the wait ran out).
Result<SidecarLock> lock_sidecar(const std::filesystem::path& file,
                                 std::optional<std::chrono::milliseconds> wait = std::nullopt);

}  // namespace vornw::platform
