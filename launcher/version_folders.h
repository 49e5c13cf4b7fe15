#pragma once
// Client version folders beside the launcher ("Vorn.net." followed by a
// number), the current one recorded in Vornnet.db [VornNet] "Version", and
// their backup into the Backup folder.
#include <filesystem>

#include "launcher/tstring.h"

namespace vornw::launcher {

// The shared database file: <program data>/Vorn.net/Vornnet.db.
std::filesystem::path VornnetDbPath();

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
