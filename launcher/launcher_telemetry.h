#pragma once
// The launcher's telemetry through libStatpost: the numbered events and their
// names, the installation's identity in Vornnet.db, the settings of
// settings.cfg, and one initialisation a run.
//
// Every call may come from any thread: one lock covers the reporter and the
// service's state, and anything the library throws makes a failed report.
#include <cstdint>
#include <string>

#include "launcher/tstring.h"
#include "launcher/win_process.h"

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
// "lanucher:" + GetEventName: sends the event; "newDataup success." + the
// name is logged on success. The first call starts the initialisation on a
// thread of its own; 101 only does that and waits a tenth of a second for
// its answer. Events reported while it waits are sent in their order once it
// succeeds (false now); after a failed initialisation the service is not
// asked again this run and every event goes to the failed-event store
// (false). A store that cannot be written is logged.
bool ReportLauncherEvent(int event_id);

// At the start, before any thread: takes what the launcher that started this
// copy knew of the service this run (a service that did not answer is not
// asked again) and removes it from the environment, so that the client does
// not inherit it. True when this process continues a run of the launcher.
bool TakeRunTelemetry();
// The environment entry for a copy of the launcher that this run starts,
// once the initialisation has its answer.
ChildEnvironment LauncherCopyEnvironment();
// Before the process ends: waits for the initialisation and the delivery of
// the events that waited for it (bounded by the library's time-outs).
void FinishLauncherTelemetry();

}  // namespace vornw::launcher
