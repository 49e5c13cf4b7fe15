#include "launcher/launcher_telemetry.h"

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/launcher_log.h"
#include "launcher/md5.h"
#include "launcher/paths.h"
#include "launcher/system_info.h"
#include "launcher/version_folders.h"
#include "platform/code_page.h"
#include "platform/file_lock.h"
#include "platform/profile.h"
#include "statpost/statpost.h"

namespace vornw::launcher {

namespace {

std::mutex g_mutex;  // the reporter, the service's state, the waiting events and the configuration
std::condition_variable g_service_changed;

// The telemetry service as this run knows it. The initialisation runs on a
// thread of its own; a service that does not answer it is not asked again
// this run (the launcher's copies that this one starts are told), and events
// go to the failed-event store.
enum class Service { unknown, initialising, ready, unreachable };
Service g_service = Service::unknown;

// An event reported while the initialisation waits for its answer.
struct PendingEvent {
  std::string name;
  std::int64_t client_time;
};
std::deque<PendingEvent> g_pending;
// Never destroyed: it may still run when the process ends by another way.
std::thread* g_thread = nullptr;
bool g_finishing = false;

// The environment entry that hands the run's knowledge of the service to the
// launcher's own copies.
constexpr const char* kRunVariable = "VORNW_LAUNCHER_TELEMETRY";
constexpr const char* kUnreachable = "unreachable";
constexpr const char* kContinued = "continued";

// How long the dialog's set-up waits for the initialisation's answer before
// it goes on (the events meanwhile wait in order).
constexpr std::chrono::milliseconds kInitialisationWait{100};
// The most a start of a copy of the launcher waits for that answer.
constexpr std::chrono::seconds kCopyWaitLimit{30};

ReportConfig g_config;
int g_width = 0;
int g_height = 0;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The leading decimal number (sign allowed); 0 when the text does not begin with one.
std::int64_t LeadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

struct EventName {
  int id;
  const char* name;
};

constexpr EventName kEvents[] = {
    {1, "ePointLauncherRun"},        {2, "ePointLaucherCheckUpdate"},
    {3, "ePointLaucherUpdateEnd"},   {4, "ePointPlfmStart"},
    {5, "ePointLogin"},              {6, "rally_net_close"},
    {7, "download_start"},           {8, "download_end"},
    {9, "ePointGameInstallStart"},   {10, "ePointGameInstallEnd"},
    {11, "ePointGameUpdateStart"},   {12, "ePointGameUpdateEnd"},
    {13, "ePointGameSelectSever"},   {14, "game_play"},
    {15, "ePointRunGameEnd"},        {16, "ePointUninstallGame"},
    {17, "ePointDiskFull"},          {18, "ePointMainWindowShow"},
    {20, "ePointCrash"},             {21, "ePointGameDownloadErr"},
    {22, "ePointGameInstallErr"},    {23, "ePointGameUpdateErr"},
    {24, "ePointRunGameErr"},        {25, "ePointLauncherUpdateErr"},
    {26, "ePointLauncherXPRunGameStart"}, {27, "ePointLauncherXPRunGameErr"},
    {28, "ePointLauncherXPRunGameEnd"},   {29, "ePointLauncherStartupRallyErr"},
    {30, "ePointLaucherStartDownload"},   {31, "ePointAPIErr"},
    {32, "ePointLoginShow"},         {33, "ePointChangeUser"},
    {34, "download_stop"},           {44, "ePointTest44"},
    {45, "ePointTest45"},            {101, "ePointInit"},
};

InitParams InitRecordLocked() {
  InitParams params;
  params.game_id = static_cast<std::int32_t>(LeadingNumber(g_config.app_id));
  params.channel = "vorn_platform_" + g_config.app_id + "_" + g_config.sdk_version_suffix;
  params.event_name = "init";
  params.device_id = g_config.device_id;
  params.device_model = "Windows";
  params.height = g_height;
  params.width = g_width;
  params.os = "PC_lanucher";
  params.os_version = platform::ansi_to_utf8(GetOsShortName());
  params.sdk_version = "1.0";
  params.manufacturer = "Intel";
  params.app_version = "1.0.0";
  params.install_time = g_config.install_time;
  params.ram = "1.2/4";
  params.disk = "30/200";
  params.client_time = NowMs();
  return params;
}

bool InitLocked() {
  InitParams params = InitRecordLocked();
  return LauncherReporter().initialize(params);
}

bool SendLocked(const std::string& event_name, std::int64_t client_time) {
  InitParams unused;
  return LauncherReporter().ReportCustomEvent(event_name, client_time, 100882, unused, "");
}

// The events kept in the failed-event store, in one write; the library's
// text is logged when the store cannot be written.
void Keep(const std::vector<PendingEvent>& events) {
  if (events.empty()) return;
  std::vector<std::pair<std::string, std::int64_t>> kept;
  for (const auto& event : events) kept.emplace_back(event.name, event.client_time);
  try {
    InitParams unused;
    LauncherReporter().KeepCustomEvents(kept, unused);
  } catch (const std::exception& e) {
    LogPrintf("%s", e.what());
  } catch (...) {
  }
}

void SendWaitingLocked(const PendingEvent& event) {
  try {
    if (SendLocked(event.name, event.client_time)) LogPrintf("newDataup success.%s", event.name.c_str());
  } catch (const std::exception& e) {
    LogPrintf("%s", e.what());
  } catch (...) {
  }
}

// The telemetry thread: the initialisation (when `initialise`), then, when the
// service is ready, the events that waited for it, sent in order (later ones
// are sent by their callers); when it is not, every event reported until the
// process ends, kept in the store off the callers' way, those that arrive
// together in one write.
void TelemetryThread(bool initialise, InitParams params) {
  bool ready = false;
  if (initialise) {
    try {
      ready = LauncherReporter().initialize(params);
    } catch (...) {
    }
  }
  std::unique_lock lock(g_mutex);
  if (ready) {
    for (; !g_pending.empty(); g_pending.pop_front()) SendWaitingLocked(g_pending.front());
    g_service = Service::ready;
    g_service_changed.notify_all();
    return;
  }
  g_service = Service::unreachable;
  g_service_changed.notify_all();
  for (;;) {
    std::vector<PendingEvent> batch(std::make_move_iterator(g_pending.begin()), std::make_move_iterator(g_pending.end()));
    g_pending.clear();
    if (batch.empty()) {
      if (g_finishing) return;
      g_service_changed.wait(lock, [] { return g_finishing || !g_pending.empty(); });
      continue;
    }
    lock.unlock();
    Keep(batch);
    lock.lock();
  }
}

void StartThreadLocked(bool initialise) {
  if (initialise) g_service = Service::initialising;
  InitParams params;
  if (initialise) params = InitRecordLocked();
  g_thread = new std::thread(TelemetryThread, initialise, std::move(params));
}

}  // namespace

std::string GetEventName(int event_id) {
  if (event_id == 59) return "download_rate";
  for (const auto& event : kEvents) {
    if (event.id == event_id) return event.name + std::to_string(event_id);
  }
  return "unknow" + std::to_string(event_id);
}

bool EnsureFolderExists(const _tstringA& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(NativePath(folder), error);
  return true;
}

std::string MakeDeviceId() {
  std::string mac;
  for (char c : std::string(GetMacAddressText())) {
    if (c != '-') mac += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (mac.size() != 12) mac = "000000000000";
  const std::string text = mac + std::to_string(static_cast<int>(std::time(nullptr)));
  return Md5ToHex(Md5OfBuffer(text.data(), text.size()));
}

void LoadReportConfig() {
  const std::filesystem::path db = VornnetDbPath();
  std::error_code error;
  std::filesystem::create_directories(db.parent_path(), error);
  ReportConfig config;
  // The shell and Statpost write this file too: every read-modify-write runs
  // under its sidecar lock (a wait that runs out goes on, as theirs do).
  {
    [[maybe_unused]] const auto locked = LockVornnetDb();
    config.device_id = platform::get_private_profile_string("VornNet", "GUID", "", db, 260);
    if (config.device_id.empty()) {
      config.device_id = MakeDeviceId();
      (void)platform::write_private_profile_string("VornNet", "GUID", config.device_id, db);
    }
    const std::string install_time = platform::get_private_profile_string("VornNet", "InstallTime", "", db, 260);
    if (!install_time.empty()) {
      config.install_time = LeadingNumber(install_time);
    } else {
      config.install_time = NowMs();
      (void)platform::write_private_profile_string("VornNet", "InstallTime", std::to_string(config.install_time), db);
    }
  }
  // Read as UTF-8 (bytes the code page cannot read become U+FFFD), so that no
  // setting can make the library's JSON fail.
  const std::filesystem::path settings = NativePath(GetModuleFolder() + "settings.cfg");
  const std::string suffix = platform::get_private_profile_string("General", "SDKVersionExtend", "", settings, 260);
  const std::string app_id = platform::get_private_profile_string("General", "FwAppId ", "", settings, 260);
  if (!suffix.empty()) config.sdk_version_suffix = suffix;
  if (!app_id.empty()) config.app_id = app_id;
  std::lock_guard lock(g_mutex);
  g_config = std::move(config);
}

const ReportConfig& CurrentReportConfig() { return g_config; }

Statpost& LauncherReporter() {
  static Statpost reporter(Environment::Production);
  return reporter;
}

void SetReportDesktopSize(int width, int height) {
  std::lock_guard lock(g_mutex);
  g_width = width;
  g_height = height;
}

bool InitStatpostClient() {
  std::lock_guard lock(g_mutex);
  try {
    return InitLocked();
  } catch (...) {
    return false;
  }
}

bool SendCustomEvent(const std::string& event_name) {
  std::lock_guard lock(g_mutex);
  try {
    return SendLocked(event_name, NowMs());
  } catch (...) {
    return false;
  }
}

bool ReportLauncherEvent(int event_id) {
  const std::string name = "lanucher:" + GetEventName(event_id);
  std::unique_lock lock(g_mutex);
  if (g_service == Service::unknown) StartThreadLocked(true);
  if (event_id == 101) {
    g_service_changed.wait_for(lock, kInitialisationWait, [] { return g_service != Service::initialising; });
    return g_service == Service::ready;
  }
  switch (g_service) {
    case Service::initialising:
    case Service::unreachable:
      if (g_finishing) {
        // The telemetry thread has ended: kept here.
        lock.unlock();
        Keep({{name, NowMs()}});
        return false;
      }
      // The telemetry thread sends or keeps it.
      if (g_service == Service::unreachable && g_thread == nullptr) StartThreadLocked(false);
      g_pending.push_back({name, NowMs()});
      g_service_changed.notify_all();
      return false;
    case Service::unknown:
    case Service::ready:
      break;
  }
  try {
    if (!SendLocked(name, NowMs())) return false;
  } catch (const std::exception& e) {
    LogPrintf("%s", e.what());
    return false;
  } catch (...) {
    return false;
  }
  LogPrintf("newDataup success.%s", name.c_str());
  return true;
}

bool TakeRunTelemetry() {
  const char* value = std::getenv(kRunVariable);
  if (value == nullptr) return false;
  const bool unreachable = std::string_view(value) == kUnreachable;
  ::unsetenv(kRunVariable);
  std::lock_guard lock(g_mutex);
  if (unreachable) g_service = Service::unreachable;
  return true;
}

ChildEnvironment LauncherCopyEnvironment() {
  std::unique_lock lock(g_mutex);
  // The copy is told the answer, so that it does not ask a service that did
  // not answer again (the library's time-outs bound the wait).
  g_service_changed.wait_for(lock, kCopyWaitLimit, [] { return g_service != Service::initialising; });
  return {{kRunVariable, g_service == Service::unreachable ? kUnreachable : kContinued}};
}

void FinishLauncherTelemetry() {
  std::thread* thread = nullptr;
  {
    std::lock_guard lock(g_mutex);
    g_finishing = true;
    g_service_changed.notify_all();
    std::swap(thread, g_thread);
  }
  if (thread != nullptr && thread->joinable()) thread->join();
  delete thread;
  // Events after this point (none are expected) are kept by the caller.
  std::vector<PendingEvent> rest;
  {
    std::lock_guard lock(g_mutex);
    rest.assign(g_pending.begin(), g_pending.end());
    g_pending.clear();
  }
  Keep(rest);
}

}  // namespace vornw::launcher
