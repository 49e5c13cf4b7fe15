#pragma once
// An exclusive advisory lock (flock) on the sidecar file "<file>.lock", for
// read-modify-write cycles of a file that several processes share. Every
// holder opens its own descriptor, so threads of one process exclude each
// other too. The kernel frees the lock when its holder dies.
#include <filesystem>

#include "base/result.h"

namespace vornw {

class SidecarLock {
 public:
  SidecarLock(SidecarLock&& other) noexcept;
  SidecarLock& operator=(SidecarLock&& other) noexcept;
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;
  ~SidecarLock();

 private:
  friend Result<SidecarLock> lock_sidecar(const std::filesystem::path& file);
  explicit SidecarLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The sidecar lock file of `file`: its path with ".lock" added.
std::filesystem::path sidecar_lock_path(const std::filesystem::path& file);

// Waits for and takes the lock of `file` (its folder must exist).
// Error: the system's error text.
Result<SidecarLock> lock_sidecar(const std::filesystem::path& file);

}  // namespace vornw
