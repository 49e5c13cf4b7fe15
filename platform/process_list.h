#pragma once
// The process list and ending processes by image name (/proc).
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vornw::platform {

struct ProcessEntry {
  int pid = 0;
  std::string image_name;  // file name of /proc/<pid>/exe
  std::string exe_path;    // /proc/<pid>/exe itself; empty when it cannot be read
};

// Running processes (zombies skipped).
std::vector<ProcessEntry> list_processes();
// The same, or the system's error text when the list cannot be read.
Result<std::vector<ProcessEntry>> read_process_list();
// Like read_process_list, and also the processes whose /proc/<pid>/exe cannot
// be read, named by /proc/<pid>/comm (the kernel keeps its first 15 bytes),
// with an empty exe_path.
Result<std::vector<ProcessEntry>> read_process_list_with_unreadable();
// Whether the process with this pid runs (a zombie has ended).
bool is_process_alive(int pid);
// Whether a process with this image name runs (compared without regard to ASCII case).
bool is_process_running(std::string_view image_name);
// Ends every process with this image name (SIGKILL); the number ended.
int kill_processes_by_image_name(std::string_view image_name);

#if defined(VORNW_TESTING) || defined(VORNW_FUZZ_BUILD)
// Reads the process folders under `folder` instead of /proc.
void set_proc_folder_for_testing(std::string folder);
#endif

}  // namespace vornw::platform
