#pragma once
// The advisory lock that every read-modify-write of Vornnet.db takes. The
// database is shared by the shell, the launcher and the telemetry library; the
// lock is `flock` on the sidecar file "<database>.lock", so that writers in any
// of those processes (and threads of one process) never lose each other's keys.
// The database itself is always replaced whole through a temporary file and a
// rename, so readers need no lock.
//
// This file depends on base/ and platform/ only, so that the launcher and the
// telemetry library can take the same lock.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_lock.h"
#include "base/result.h"

namespace vornw::shell {

// Holds the exclusive lock of one database until destroyed.
using LegacyDbLock = platform::SidecarLock;

// The sidecar lock file of a database: the database's path with ".lock" added.
inline std::filesystem::path legacy_db_lock_path(const std::filesystem::path& db_path) {
  return platform::sidecar_lock_path(db_path);
}

// Takes the exclusive lock of the database at `db_path` (its folder must
// exist), waiting at most `wait` (default: the setting of
// platform::sidecar_lock_wait()). Error: "锁定 Vornnet.db 失败 {}: {}" (lock
// file, system error), also when the wait ran out.
Result<LegacyDbLock> lock_legacy_db(const std::filesystem::path& db_path,
                                    std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Under the lock, writes `key` = `value` into `section` of the database with the
// profile functions (a missing value deletes the key). Errors: the lock's text,
// "写入 Vornnet.db 失败 {}: {}" (database, the profile writer's error).
Status write_legacy_db_value(const std::filesystem::path& db_path, std::string_view section,
                             std::string_view key, std::optional<std::string_view> value);

}  // namespace vornw::shell
