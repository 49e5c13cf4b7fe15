#pragma once
// Client version folders beside the launcher ("Vorn.net." followed by a
// number), the current one recorded in Vornnet.db [VornNet] "Version", and
// their backup into the Backup folder.
#include <chrono>
#include <filesystem>
#include <optional>

#include "launcher/tstring.h"
#include "platform/file_lock.h"

namespace vornw::launcher {

// The shared database file: <program data>/Vorn.net/Vornnet.db.
std::filesystem::path VornnetDbPath();

// Vornnet.db's sidecar lock, for one read-modify-write of the launcher's. The
// whole run waits for a held lock at most VORNW_FILE_LOCK_WAIT_MS in all
// (else kVornnetDbLockBudget): once the waits have used that up, later ones
// only try. A wait that ran out is logged, naming the file; the caller goes
// on without the lock, as the file's other writers do.
inline constexpr std::chrono::milliseconds kVornnetDbLockBudget{2000};
std::optional<platform::SidecarLock> LockVornnetDb();

// The number of a version folder's name: the leading digits after its last
// "." (0 without any).
int VersionFolderNumber(const std::string& name);

// The name of the highest-numbered folder "Vorn.net.*" (case ignored) inside
// `folder`; empty when there is none ("Invalid file handle. Get Last Error
// Reports %d" on the standard output).
_tstringA FindLatestVersionFolder(const _tstringA& folder);

// The launcher's folder + the current version folder's name + "/": the
// recorded one when it exists, else the latest, which is then recorded.
_tstringA GetCurrentVersionFolder();
_tstringA GetCurrentVersionFolderIn(const _tstringA& launcher_folder);

// Moves every version folder into <launcher folder>/Backup/, highest number
// first; a folder that cannot be moved stays where it is. The names to move
// are journaled in the backup folder first and the journal is removed after
// the last move.
void BackupOldVersions();
void BackupOldVersionsIn(const _tstringA& launcher_folder);

// Finishes a backup that a killed process left half done: the journaled
// version folders still beside the launcher are moved as BackupOldVersions
// would have moved them (folders not journaled stay), then the journal goes.
// True when there was a journal.
bool FinishInterruptedBackup();
bool FinishInterruptedBackupIn(const _tstringA& launcher_folder);

}  // namespace vornw::launcher
