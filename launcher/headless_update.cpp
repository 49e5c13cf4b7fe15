#include "launcher/headless_update.h"

#include "launcher/launcher_log.h"
#include "launcher/update_conductor.h"

namespace vornw::launcher {

CHeadlessUpdate::CHeadlessUpdate(UpdateEngineSettings settings, LauncherEventReporter report)
    : window_([this](unsigned m, std::uintptr_t w, std::intptr_t l) { return handle(m, w, l); }),
      engine_([this](unsigned m, std::uintptr_t w, std::intptr_t l) { return window_.SendMessage(m, w, l); },
              report ? std::move(report) : LauncherEventReporter([](int) { return false; }), std::move(settings)) {
  engine_.post = [this](unsigned m) { window_.PostMessage(m); };
}

HeadlessUpdateResult CHeadlessUpdate::Run(unsigned first) {
  result_ = {};
  window_.PostMessage(first);
  window_.Run();
  return result_;
}

void CHeadlessUpdate::end(unsigned message) {
  result_.last = message;
  window_.Quit();
}

std::intptr_t CHeadlessUpdate::handle(unsigned message, std::uintptr_t, std::intptr_t lparam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const CopyDataStruct*>(lparam);
    result_.trace.push_back(static_cast<unsigned>(data->dw_data));
    if (data->dw_data == WM_FILE_DOWNLOAD_START) engine_.SetLog(1, "%s", "DOWNLOADING_FIELS");
    return 1;
  }
  result_.trace.push_back(message);
  if (ConductUpdateStep(engine_, window_, message)) return 0;
  switch (message) {
    case WM_START_UPDATE_CHECK:
      engine_.ChooseUpdateServer(kTelecomProvider);
      break;
    case WM_DOWNLOAD_VERSION_OK: {
      bool parse_failed = false;
      const bool newer = engine_.CompareVersions(parse_failed);
      if (parse_failed) {
        window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      } else if (newer) {
        window_.SendMessage(WM_DOWNLOAD_LAUNCHER_LIST);
      } else {
        window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      }
      break;
    }
    case WM_UPDATE_FINISHED:
      LogPrintf("%s", "Update complete.");
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    case WM_PLATFORM_TOTALS:
      break;
    // The dialog would stop here, close, restart or start the client; a
    // list that cannot be fetched leaves it waiting, which ends a headless run.
    case WM_DOWNLOAD_VERSION_ERROR:
    case WM_LAUNCHER_LIST_PARSE_ERROR:
    case WM_RESTART_LAUNCHER:
    case WM_PLATFORM_LIST_DOWNLOAD_ERROR:
    case WM_RUN_WITHOUT_UPDATE:
    case WM_ENGINE_INIT_FAILED:
    case WM_INSTALL_VRN_ERROR:
    case WM_FILELIST_DOWNLOAD_OK:
    case WM_FILES_DOWNLOAD_FAILED:
    case WM_ENGINE_STOPPED:
      end(message);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace vornw::launcher
