/*
 * Tells whether programs with given image names are running, either anywhere on the machine or out
 * of one game folder. The folder queries take one process list and match each entry by name and by
 * path, against the folder and its checked copies. A failed reading comes back as an error, so
 * callers must not take it for "not running". Answers describe the moment of the reading; a
 * process may start or end right after.
 */
#include "shell/game_runtime/process_probe.h"

#include "base/utf.h"
#include "platform/process_list.h"
#include "shell/signature_probe/game_program.h"

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace {

#ifdef VORNW_TESTING
// The error a failed reading of the process list would give.
TestSeam<int> process_list_error_seam;
#endif

}  // namespace

// Goes by name alone, ignoring ASCII case, so a program of the same name in any other folder
// counts too.
Result<bool> process_running(std::string_view image_name) {
#ifdef VORNW_TESTING
  if (auto error = process_list_error_seam.get()) return fail("执行 tasklist 失败: " + sys_error_text(*error));
#endif
  auto entries = platform::read_process_list();
  if (!entries) return fail("执行 tasklist 失败: " + entries.error());
  for (const auto& entry : *entries)
    if (ascii_iequals(entry.image_name, image_name)) return true;
  return false;
}

namespace {

// The folder as the executables' paths name it: canonical, no trailing slash.
std::string folder_root(const std::filesystem::path& folder) {
  // Links are resolved so that the prefix comparison meets the real path. weakly_canonical accepts
  // a missing tail; on any other error the path is used as given.
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(folder, ec).string();
  if (ec) root = folder.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The slash after the root is what keeps neighbours apart: with root /srv/game,
// /srv/game/launcher.exe matches and /srv/game2/launcher.exe does not. An empty root matches
// nothing.
bool inside(const std::string& exe, const std::string& root) {
  return !root.empty() && exe.size() > root.size() && exe.compare(0, root.size(), root) == 0 && exe[root.size()] == '/';
}

// A program of the folder runs from the folder itself or, started as root,
// from the folder's checked copies.
bool runs_in(const std::vector<platform::ProcessEntry>& entries, std::string_view image_name,
             const std::string& root, const std::string& copies) {
  for (const auto& entry : entries) {
    // With no path, the name alone decides, so a program from elsewhere may count as running here.
    // launcher.old.exe has 16 characters and is therefore compared as launcher.old.ex.
    if (entry.exe_path.empty()) {
      // Unreadable: the kernel's name, cut to 15 bytes.
      if (ascii_iequals(entry.image_name, image_name.substr(0, 15))) return true;
      continue;
    }
    if (!ascii_iequals(entry.image_name, image_name)) continue;
    const std::string& exe = entry.exe_path;
    if (inside(exe, root) || inside(exe, copies)) return true;
  }
  return false;
}

// Empty when the copies folder cannot be determined; inside() then rejects it and only the game
// folder counts.
std::string copies_root(const std::filesystem::path& folder) {
  auto copies = checked_copies_dir_of(folder);
  return copies ? folder_root(*copies) : std::string();
}

// Keeps entries whose path could not be read, which runs_in needs for its match by name.
Result<std::vector<platform::ProcessEntry>> read_list_with_unreadable() {
#ifdef VORNW_TESTING
  if (auto error = process_list_error_seam.get()) return fail("执行 tasklist 失败: " + sys_error_text(*error));
#endif
  auto entries = platform::read_process_list_with_unreadable();
  if (!entries) return fail("执行 tasklist 失败: " + entries.error());
  return std::move(*entries);
}

}  // namespace

Result<bool> process_running_in(std::string_view image_name, const std::filesystem::path& folder) {
  auto entries = read_list_with_unreadable();
  if (!entries) return fail(entries.error());
  return runs_in(*entries, image_name, folder_root(folder), copies_root(folder));
}

// One list serves all names, so the answers belong to the same moment. The result keeps the order
// of `image_names`, and an empty one means that none runs.
Result<std::vector<std::string>> processes_running_in(const std::vector<std::string>& image_names,
                                                      const std::filesystem::path& folder) {
  auto entries = read_list_with_unreadable();
  if (!entries) return fail(entries.error());
  const std::string root = folder_root(folder);
  const std::string copies = copies_root(folder);
  std::vector<std::string> running;
  for (const auto& name : image_names)
    if (runs_in(*entries, name, root, copies)) running.push_back(name);
  return running;
}

#ifdef VORNW_TESTING
// Reaches process_running and both folder queries, since each asks this seam before it reads the
// real list.
void set_process_list_error_for_testing(std::optional<int> error) { process_list_error_seam.set_for_testing(error); }
#endif

}  // namespace vornw::shell
