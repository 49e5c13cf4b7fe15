/*
 * Maps each message of the update flow to the engine call or follow-up message that comes next. It
 * keeps no state: the order of steps lies in the messages, each of which must be passed in for its
 * step to begin. A true result says that the message belonged here, not that its step succeeded.
 */
#include "launcher/update_conductor.h"

#include "launcher/launcher_log.h"

namespace vornw::launcher {

bool ConductUpdateStep(UpdateEngine& engine, CMessageWindow& window, unsigned message) {
  switch (message) {
    case WM_DOWNLOAD_VERSION_INFO:
      engine.SetLog(1, "%s", "Download version info file.");
      engine.StartVersionConfigDownload();
      return true;
    case WM_DOWNLOAD_LAUNCHER_LIST:
      engine.StartLauncherListDownload();
      return true;
    case WM_LAUNCHER_LIST_DOWNLOAD_OK: {
      // The comparison sends 2048 or 2049 from inside, before the count is logged.
      engine.CompareLauncherFileList();
      std::uint32_t count = 0, total = 0;
      engine.GetLauncherUpdateTotals(count, total);
      // Both totals start at zero and are filled by the engine. The count is cast to int to match
      // its %d.
      LogPrintf("需要更新的Launcher文件个数:%d 总大小:%u", static_cast<int>(count), total);
      return true;
    }
    case WM_LAUNCHER_LIST_COMPARED:
      engine.StartLauncherUpdateOrNext();
      return true;
    case WM_LAUNCHER_FILES_DOWNLOADED:
      engine.StartSelfUpdate();
      return true;
    case WM_DOWNLOAD_PLATFORM_LIST:
      engine.StartPlatformListDownload();
      return true;
    case WM_PLATFORM_LIST_DOWNLOAD_OK:
      // Starts no work itself: the difference begins when the message sent here is handed to this
      // function in turn.
      window.SendMessage(WM_COMPARE_PLATFORM_LIST);
      return true;
    case WM_COMPARE_PLATFORM_LIST:
      engine.StartPlatformDifference();
      return true;
    case WM_DOWNLOAD_FILES:
      engine.StartFileDownload();
      return true;
    case WM_INSTALL_PATCH:
      engine.StartInstall();
      return true;
    case WM_INSTALL_COMPLETE:
      window.SendMessage(WM_CLEAN_TEMP_FILES);
      return true;
    case WM_CLEAN_TEMP_FILES:
      engine.StartTempCleanup();
      return true;
    default:
      return false;
  }
}

}  // namespace vornw::launcher
