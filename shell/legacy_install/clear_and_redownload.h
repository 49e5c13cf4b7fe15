#pragma once
// legacy_clear_and_redownload: deletes the game folders derived from the
// recorded install folder (never the program's or the platform's own folder,
// nor roots, home, well-known user and system folders, nor anything at or
// above the program or platform folder), empties the recorded `InstallPath`
// and records the folder of the next download.
//
// Protected are also every account's home and user folders (the password
// database's, and the folders beside them for accounts it does not list) and
// every folder above one, system folders themselves, and a mount point (the
// Linux form of a drive root). Each refusal names its reason.
//
// A target is opened once, from the root, following no link that anyone but
// root could change (a target that is a link counts as no folder; such a link
// on the way refuses it), and is checked as what was opened. Everything after
// works from that descriptor and its parent's: the game's processes, the
// renaming of the folder to a trash name in its parent (listed first, and
// before `InstallPath` is emptied, so that a kill never leaves a recorded
// folder without its data nor a hidden folder that no list names), each
// attempt, the attribute pass and the final removal. A folder that cannot be
// renamed so (a disk without RENAME_NOREPLACE, an overlay's lower layer) or
// listed is deleted where it stands, its programs first, before the record is
// emptied. The chosen folder of the next download is recorded by the same
// write that stops the record naming the old one. Deletion stays on the
// target's mount: an entry of another mount is neither entered nor removed,
// and is reported; the folders that lead to it go back to their name.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"

#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"

namespace vornw::shell {

// The body of the command: `settings` give the retry delay and the accounts'
// folders, `paths` the default install folder. Errors: those of recorded_install_path_bytes, of legacy_db_path,
// "清除安装目录失败 {}: {}" and the texts of update_game_section for the
// emptied key, and those of save_install_path.
Result<LegacyClearAndRedownloadResult> legacy_clear_and_redownload(const LegacyInstallSettings& settings,
                                                                   const LegacyPathSettings& paths,
                                                                   const LegacyClearAndRedownloadRequest& request);

// The recorded `InstallPath` as the bytes Vornnet.db holds (no code page
// decoding: on this system a path is its bytes); none when the file, key or
// value is missing. Errors: those of legacy_db_path, "读取 Vornnet.db 失败 {}: {}".
Result<std::optional<std::string>> recorded_install_path_bytes();

// Deletes what a killed clear-and-redownload set aside (the game folders it
// had renamed to a trash name in their parent but not yet removed), as its
// list in the cache folder names them, each checked to be the very folder
// that was set aside, on the same mount as its parent (which may be a mount's
// root). An entry stays listed while the process that wrote it runs (the same
// pid with the same start time) and while its parent or its disk is away;
// one whose folder is gone is dropped. Logs each entry it removes, keeps or
// drops; the number of folders removed.
std::size_t remove_left_redownload_trash();

// The folders that a clear-and-redownload of the recorded folder `previous`
// looks at, in its order: the folder itself when it is named as a game folder
// or holds an installation; beside a game folder or the platform's "Rally"
// folder the parent's "ArdentHero"; else the "ArdentHero" inside it.
std::vector<std::string> redownload_delete_targets(const std::string& previous);

// Of those, the ones it would delete now: folders that are not protected, as
// texts (bytes that are not UTF-8 replaced), the settings naming the
// accounts' and well-known folders. The page names them in its questions
// before anything is cleared.
std::vector<std::string> redownload_folders_to_delete(const LegacyInstallSettings& settings,
                                                      const std::string& previous);

}  // namespace vornw::shell
