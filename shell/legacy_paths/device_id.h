#pragma once
// The PC's device id: 32 lower-case hexadecimal digits kept in `cache/device-id`,
// adopted from Vornnet.db's GUID, the front end's stored code or a new GUID.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// The device id. Under one process-wide lock: the id in `device-id` when valid;
// else the GUID of Vornnet.db (section `VornNet`), else the candidate, else a
// new GUID, each written to `device-id` before it is returned.
// Errors: "设备号锁不可用", the cache folder's texts, "创建设备 GUID 失败：{}" (the
// system's error number when there is no randomness), "保存设备号失败：{}".
Result<std::string> device_id_get(std::optional<std::string_view> candidate);

// A text as a device id: trimmed, ASCII lower-cased, a "vornw-" prefix and
// every "-", "{", "}" removed; none unless 32 hexadecimal digits remain.
std::optional<std::string> normalize_device_id(std::string_view text);

// Two lower-case hexadecimal digits per byte, in byte order.
std::string hex_lower(std::string_view bytes);

#ifdef VORNW_TESTING
// Marks the device-id lock broken, as a failed holder would; false restores it.
void set_device_id_lock_broken_for_testing(bool broken);
#endif

}  // namespace vornw::shell
