/*
 * Serialises writers of the database: a write takes the sidecar lock, hands the change to the
 * profile writer and lets go on return, and a failure of either step comes back as text naming the
 * file concerned.
 */
#include "shell/legacy_paths/legacy_db_lock.h"

#include <utility>

#include <fmt/format.h>

#include "platform/profile.h"

namespace vornw::shell {
namespace fs = std::filesystem;

Result<LegacyDbLock> lock_legacy_db(const fs::path& db_path, std::optional<std::chrono::milliseconds> wait) {
  auto lock = platform::lock_sidecar(db_path, wait);
  if (!lock) {
    return fail(fmt::format("锁定 Vornnet.db 失败 {}: {}", legacy_db_lock_path(db_path).string(), lock.error()));
  }
  return std::move(*lock);
}

Status write_legacy_db_value(const fs::path& db_path, std::string_view section, std::string_view key,
                             std::optional<std::string_view> value) {
  auto lock = lock_legacy_db(db_path);
  if (!lock) return fail(lock.error());
  // `lock` is a local of this function, so it is still held until this whole read-modify-write is
  // over.
  auto written = platform::write_private_profile_string(section, key, value, db_path);
  if (!written) return fail(fmt::format("写入 Vornnet.db 失败 {}: {}", db_path.string(), written.error()));
  return {};
}

}  // namespace vornw::shell
