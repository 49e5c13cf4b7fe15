#pragma once
// Whether a process of a given image name runs, over the system's process list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vornw::shell {

// True when a process whose image name equals `image_name` (ASCII case
// ignored) runs; zombies do not count. Error "执行 tasklist 失败: " + the
// system's error text when the list cannot be read.
Result<bool> process_running(std::string_view image_name);

// The same, counting only processes whose executable lies inside `folder` or
// inside its checked copies' folder (a program of it started as root);
// a process whose executable cannot be read counts by its name alone (the
// kernel's first 15 bytes of it). Errors as process_running.
Result<bool> process_running_in(std::string_view image_name, const std::filesystem::path& folder);

// Which of `image_names` run inside `folder`, as process_running_in counts
// them, from one reading of the process list; in the order given.
Result<std::vector<std::string>> processes_running_in(const std::vector<std::string>& image_names,
                                                      const std::filesystem::path& folder);

#ifdef VORNW_TESTING
// Makes the list unreadable with this errno value (none: the real list); for tests.
void set_process_list_error_for_testing(std::optional<int> error);
#endif

}  // namespace vornw::shell
