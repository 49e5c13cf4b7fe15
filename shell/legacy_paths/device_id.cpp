/*
 * Finds or creates the device id and keeps it in one cache file. The lock covers the whole search
 * and the save, so simultaneous first calls settle on one id. Each source passes through the same
 * normalisation, and one that fails it counts as absent. A failed save fails the call, because an
 * id that was not stored could differ next time.
 */
#include "shell/legacy_paths/device_id.h"

#include <memory>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "base/breakable_lock.h"
#include "base/hex.h"
#include "base/utf.h"
#include "platform/guid.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"

namespace vornw::shell {
namespace {

// Returned by reference so that the test hook can replace the lock object.
std::unique_ptr<BreakableLock>& device_id_lock() {
  static std::unique_ptr<BreakableLock> lock = std::make_unique<BreakableLock>("设备号锁不可用");
  return lock;
}

std::optional<std::string> id_from_legacy_db() {
  auto path = legacy_db_path();
  if (!path) return std::nullopt;
  auto text = read_legacy_db(*path);
  if (!text) return std::nullopt;
  auto guid = ini_lookup(*text, "VornNet", "GUID");
  if (!guid) return std::nullopt;
  return normalize_device_id(*guid);
}

Result<std::string> new_device_id() {
  auto guid = platform::new_guid();
  if (!guid) return fail(fmt::format("创建设备 GUID 失败：{}", guid.error()));
  std::string tail(reinterpret_cast<const char*>(guid->data4.data()), guid->data4.size());
  // The parts give 8 + 4 + 4 + 16 = 32 digits, the last 16 from the eight bytes of `data4`.
  return fmt::format("{:08x}{:04x}{:04x}{}", guid->data1, guid->data2, guid->data3, hex_lower(tail));
}

Result<std::string> device_id_locked(std::optional<std::string_view> candidate) {
  auto cache = cache_dir();
  if (!cache) return fail(cache.error());
  std::filesystem::path file = *cache / "device-id";
  // An unreadable or invalid file is not an error here; the search goes on and the save below
  // replaces it. A valid one is returned without being rewritten.
  if (auto stored = platform::read_file(file); stored && is_valid_utf8(*stored)) {
    if (auto id = normalize_device_id(*stored)) return *id;
  }
  std::optional<std::string> id = id_from_legacy_db();
  if (!id && candidate) id = normalize_device_id(*candidate);
  if (!id) {
    auto created = new_device_id();
    if (!created) return fail(created.error());
    id = std::move(*created);
  }
  auto saved = platform::write_file_atomic(file, *id);
  if (!saved) return fail(fmt::format("保存设备号失败：{}", saved.error()));
  return *id;
}

}  // namespace

Result<std::string> device_id_get(std::optional<std::string_view> candidate) {
  return device_id_lock()->run([&] { return device_id_locked(candidate); });
}

std::optional<std::string> normalize_device_id(std::string_view text) {
  std::string id = ascii_lower(trim_unicode(text));
  // Lower-casing came first, so `VORNW-` is removed too.
  if (id.starts_with("vornw-")) id.erase(0, 6);
  std::erase_if(id, [](char c) { return c == '-' || c == '{' || c == '}'; });
  if (id.size() != 32 || !is_hex_text(id, HexDigits::lower_case)) return std::nullopt;
  return id;
}

// The qualified name selects the base function; unqualified, this would call itself.
std::string hex_lower(std::string_view bytes) { return vornw::hex_lower(bytes); }

#ifdef VORNW_TESTING
void set_device_id_lock_broken_for_testing(bool broken) {
  auto& lock = device_id_lock();
  if (broken) {
    lock->break_for_testing();
    return;
  }
  // The new lock is built before the old one is destroyed, so its text can still be read.
  lock = std::make_unique<BreakableLock>(lock->broken_text());
}
#endif

}  // namespace vornw::shell
