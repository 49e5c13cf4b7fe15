#pragma once
// The launcher's telemetry through libStatpost: the numbered events and their
// names, the installation's identity in Vornnet.db, the settings of
// settings.cfg, and one initialisation retried until it succeeds.
//
// Every call may come from any thread: one lock covers the reporter and its
// flag, and anything the library throws makes a failed report.
#include <cstdint>
#include <string>

#include "launcher/tstring.h"

class Statpost;

namespace vornw::launcher {

// The settings LoadReportConfig reads (texts in UTF-8).
struct ReportConfig {
  std::string device_id;
  std::int64_t install_time = 0;
  std::string sdk_version_suffix = "platform";
  std::string app_id = "100882";
};

// The table name and the id ("ePointLauncherRun1", "unknow19"); "download_rate" for 59.
std::string GetEventName(int event_id);

// Reads Vornnet.db [VornNet] "GUID" and "InstallTime" (made and written back
// when empty) and settings.cfg [General] "SDKVersionExtend" and "FwAppId "
// of the program folder.
void LoadReportConfig();
const ReportConfig& CurrentReportConfig();

// MD5 (lower-case hex) of the first adapter's address as 12 upper-case digits
// followed by the seconds since 1970.
std::string MakeDeviceId();

// Creates the folder and its parents; false for an empty text.
bool EnsureFolderExists(const _tstringA& folder);

// The process's reporter, constructed with the Production environment on the
// first call (the program makes that call at its start).
Statpost& LauncherReporter();

// The desktop's size for the initialisation record (0 × 0 until set).
void SetReportDesktopSize(int width, int height);

// Initialises the library with the installation's record.
bool InitStatpostClient();
// The record-form custom event with the name and the client time.
bool SendCustomEvent(const std::string& event_name);
// "lanucher:" + GetEventName: initialises first when needed (101 only does
// that), then sends; "newDataup success." + the name is logged on success.
bool ReportLauncherEvent(int event_id);

}  // namespace vornw::launcher
