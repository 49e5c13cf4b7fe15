#pragma once
// legacy_clear_and_redownload: deletes the game folders derived from the
// recorded install folder (never the program's or the platform's own folder,
// nor roots, home, well-known user and system folders, nor anything at or
// above the program or platform folder), empties the recorded `InstallPath`
// and records the folder of the next download.
//
// Protected are also every account's home and user folders (the password
// database's, not only this process's HOME) and every folder above one, and a
// mount point (the Linux form of a drive root).
//
// Deletion never follows links: a target that is a link counts as no folder,
// links inside are removed as links, and it stays on the target's mount: an
// entry of another mount (another device or mount id, or a mount point of
// /proc/self/mountinfo) is neither entered nor removed, and is reported.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

// The body of the command, with the retry delay of the application's install
// settings. Errors: those of legacy_db_install_path, of legacy_db_path,
// "清除安装目录失败 {}: {}" and the texts of update_game_section for the
// emptied key, and those of save_install_path.
Result<LegacyClearAndRedownloadResult> legacy_clear_and_redownload(const framework::App& app,
                                                                   const LegacyClearAndRedownloadRequest& request);

// Deletes the folder with everything in it, up to 4 attempts, ending the
// processes run from inside it before each. A missing folder (or a link)
// succeeds at once. Entries of another mount are left alone, their paths put
// in `other_mounts`, and the folders that hold them stay; that alone is no
// failure. The second attempt waits `retry_delay`, later ones two and three
// times as long. Error: "删除 {} 失败: {}".
Status remove_dir_with_retries(const std::string& folder, std::vector<std::string>& other_mounts,
                               std::chrono::milliseconds retry_delay);

// The folders that a clear-and-redownload of the recorded folder `previous`
// looks at, in its order: the folder itself when it is named as a game folder
// or holds an installation; beside a game folder or the platform's "Rally"
// folder the parent's "ArdentHero"; else the "ArdentHero" inside it.
std::vector<std::string> redownload_delete_targets(const std::string& previous);

// Of those, the ones it would delete now: folders that are not protected.
// The page names them in its questions before anything is cleared.
std::vector<std::string> redownload_folders_to_delete(const std::string& previous);

// Why the target must not be deleted, or none when it may be.
std::optional<std::string> protected_target_reason(const std::string& target);

}  // namespace vornw::shell
