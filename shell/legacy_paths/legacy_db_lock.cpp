#include "shell/legacy_paths/legacy_db_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/profile.h"

namespace vornw::shell {
namespace fs = std::filesystem;

LegacyDbLock::LegacyDbLock(LegacyDbLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LegacyDbLock& LegacyDbLock::operator=(LegacyDbLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LegacyDbLock::~LegacyDbLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

fs::path legacy_db_lock_path(const fs::path& db_path) {
  fs::path lock = db_path;
  lock += ".lock";
  return lock;
}

Result<LegacyDbLock> lock_legacy_db(const fs::path& db_path) {
  fs::path lock_path = legacy_db_lock_path(db_path);
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(fmt::format("锁定 Vornnet.db 失败 {}: {}", lock_path.string(), sys_error_text(errno)));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(fmt::format("锁定 Vornnet.db 失败 {}: {}", lock_path.string(), sys_error_text(err)));
  }
  return LegacyDbLock(fd);
}

Status write_legacy_db_value(const fs::path& db_path, std::string_view section, std::string_view key,
                             std::optional<std::string_view> value) {
  auto lock = lock_legacy_db(db_path);
  if (!lock) return fail(lock.error());
  auto written = platform::write_private_profile_string(section, key, value, db_path);
  if (!written) return fail(fmt::format("写入 Vornnet.db 失败 {}: {}", db_path.string(), written.error()));
  return {};
}

}  // namespace vornw::shell
