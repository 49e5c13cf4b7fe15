#pragma once
// The dialog's hand-over starts: the client when nothing more is to be
// updated, the copy launcher.old.exe in install-patch mode, the new launcher
// after a self-update, and the old-version backup after an install.
#include <chrono>

#include "launcher/message_window.h"
#include "launcher/tstring.h"
#include "launcher/update_file_ops.h"

namespace vornw::launcher {

// The waits of the hand-over starts.
struct HandoverTimings {
  std::chrono::milliseconds client_file_wait{1000};
  int client_file_tries = 10;
  std::chrono::milliseconds copy_check_wait{1000};
  std::chrono::milliseconds start_retry_wait{1000};
  std::chrono::milliseconds dump_window_wait{100};
};
const HandoverTimings& HandoverWaits();

// Starts the client (waiting up to ten seconds for its file), then posts
// WM_CLOSE to the dialog.
void StartClientFromDialog(CMessageWindow& dialog);
// Copies the running launcher to launcher.old.exe (its mode kept) and starts
// it with "--install-patch[ --kestrel v]"; sends 2033 when the copy does not
// appear. Posts WM_CLOSE at the end.
void RestartForInstall(CMessageWindow& dialog);
// The box of a failed write (DiskFailureText): the cause in words, the
// folder and the system's error code.
void ShowDiskFailure(DiskAction action, std::uint32_t code, const _tstringA& folder);
// Starts launcher.exe.new of the program folder there; the box
// "重启launcher失败" when it cannot start.
void RestartFromNewLauncher();
// With settings.cfg in the program folder: closes the dump-and-log windows
// and moves the old version folders into Backup/.
void StartOldVersionBackup();

}  // namespace vornw::launcher
