/*
 * Tells whether a process with a given image name is in the platform's process list, ignoring
 * ASCII case. A list that cannot be read is an error, not false.
 */
#include "shell/legacy_game/process_probe.h"

#include <atomic>

#include "base/utf.h"
#include "platform/process_list.h"

namespace vornw::shell {
namespace {

// 0 means no forced error, so passing nullopt to the setter restores the real lookup.
std::atomic<int> forced_error{0};

}  // namespace

Result<bool> process_running(std::string_view image_name) {
  if (const int error = forced_error.load()) return fail("执行 tasklist 失败: " + sys_error_text(error));
  auto entries = platform::read_process_list();
  if (!entries) return fail("执行 tasklist 失败: " + entries.error());
  for (const auto& entry : *entries)
    if (ascii_iequals(entry.image_name, image_name)) return true;
  return false;
}

void set_process_list_error_for_testing(std::optional<int> error) { forced_error.store(error.value_or(0)); }

}  // namespace vornw::shell
