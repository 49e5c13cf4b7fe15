#pragma once
namespace vornw::platform {
// Whether the process runs as administrator (effective user id 0).
bool is_elevated();
}  // namespace vornw::platform
