#pragma once
// The update engine: the state of one update run and the steps that fill it.
// Every step ends by sending the dialog the message that starts the next one;
// the dialog and the telemetry call are injected, so that the steps run the
// same way under the dialog and headless. One source file per job: set-up and
// step threads (update_engine.cpp), the version check
// (update_version_check.cpp), the file lists and the download list
// (update_file_lists.cpp), downloading (update_download.cpp), the install
// (update_install.cpp), the self-update (update_self.cpp); the file routines
// they share are in update_file_ops.h.
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "launcher/ftp_download.h"
#include "launcher/inet_download.h"
#include "launcher/message_window.h"
#include "launcher/tstring.h"
#include "launcher/update_file_ops.h"
#include "launcher/update_xml.h"
#include "launcher/url_download.h"

namespace vornw::launcher {

// The messages the engine sends its dialog.
enum : unsigned {
  WM_START_UPDATE_CHECK = 1128,
  WM_DOWNLOAD_VERSION_INFO = 2042,
  WM_DOWNLOAD_VERSION_ERROR = 2043,
  WM_DOWNLOAD_VERSION_OK = 2044,
  WM_DOWNLOAD_LAUNCHER_LIST = 2045,
  WM_LAUNCHER_LIST_DOWNLOAD_OK = 2047,
  WM_LAUNCHER_LIST_PARSE_ERROR = 2048,
  WM_LAUNCHER_LIST_COMPARED = 2049,
  WM_LAUNCHER_FILES_DOWNLOADED = 2050,
  WM_RESTART_LAUNCHER = 2051,
  WM_DOWNLOAD_PLATFORM_LIST = 2052,
  WM_PLATFORM_LIST_DOWNLOAD_ERROR = 2053,
  WM_PLATFORM_LIST_DOWNLOAD_OK = 2054,
  WM_COMPARE_PLATFORM_LIST = 2055,
  WM_INSTALL_PATCH = 2056,
  WM_INSTALL_COMPLETE = 2057,
  WM_CLEAN_TEMP_FILES = 2058,
  WM_UPDATE_FINISHED = 2059,
  WM_INSTALL_VRN_ERROR = 2074,
  WM_ENGINE_INIT_FAILED = 2061,
  WM_DOWNLOAD_FILES = 2062,
  WM_RUN_WITHOUT_UPDATE = 2033,
  WM_PLATFORM_TOTALS = 4024,
  WM_FILE_DOWNLOAD_START = 4026,
  WM_FILE_DOWNLOAD_END = 4027,
  WM_FILELIST_DOWNLOAD_OK = 4028,
  WM_FILE_DOWNLOAD_ERROR = 4029,
  WM_FILES_DOWNLOAD_FAILED = 4032,
  WM_FILE_MD5_FAILED = 4033,
  WM_FILE_MD5_OK = 4034,
  WM_ENGINE_STOPPED = 5030,
};

// The network provider whose update servers ChooseUpdateServer picks.
inline constexpr int kTelecomProvider = 1;

// Telemetry events the steps report.
enum : int {
  kEventLauncherUpdateEnd = 3,
  kEventLauncherUpdateErr = 25,
  kEventLauncherStartDownload = 30,
};

// The record a WM_COPYDATA message carries about one file: 280 bytes. The
// message's lParam is a CopyDataStruct: the code (one of WM_FILE_*), the
// record's size and the record, which lives only while the message is sent.
struct FileDownloadRecord {
  char file_name[260];
  std::uint32_t index;
  std::uint32_t count;
  std::uint32_t already_valid;
  std::uint32_t speed;
  std::int32_t size;
};
static_assert(sizeof(FileDownloadRecord) == 280);

// Sends one message to the dialog and returns the handler's result.
using DialogSender = std::function<std::intptr_t(unsigned message, std::uintptr_t wparam, std::intptr_t lparam)>;
// Reports one telemetry event by its id; true when it went out.
using LauncherEventReporter = std::function<bool(int event_id)>;

// A list URL named after a version: with a version other than "" and "0" the
// URL is cut before its last "." and "_" + version + ".xml" appended.
_tstringA VersionedListUrl(const _tstringA& url, const _tstringA& version);

// Whether the local inner version comes before the server's: as numbers when
// both are decimal digits only, else byte by byte (a prefix first).
bool InnerVersionBefore(const std::string& local, const std::string& server);

// The server paths below an update base URL.
inline constexpr const char* kPlatformListServerPath = "\\xclient_unpack\\Vorn.net\\Config\\PlatformFileList.xml";
inline constexpr const char* kLauncherListServerPath = "\\xclient_unpack\\Bin\\LauncherCfg\\LauncherFileList.xml";

// Time limits and bounds the engine's steps use.
struct UpdateEngineSettings {
  // The bounds every fetch keeps; the downloaders' own settings below follow
  // it (from_environment, or a test's apply_rule).
  FetchRule rule;
  InetDownloadSettings http;
  FTP::FtpSettings ftp;
  SystemDownloadSettings system;  // the fallback fetch of lists and files
  // The most incremental configurations one version check fetches (a server
  // answering every name would make the chain endless).
  int max_config_chain = 1000;
  // Passes of the single-server form over files that failed.
  int download_passes = 4;
  // Self-update passes that leave launcher files missing before the update
  // goes on with the platform files.
  int max_launcher_passes = 3;
  // The wait after a failed write of an installed file.
  std::chrono::milliseconds install_retry_delay{1000};
  // The wait before the version check asks for the configuration.
  std::chrono::milliseconds version_check_delay{500};
  // The wait before the clean-up step reports its end.
  std::chrono::milliseconds clean_delay{500};

  // The settings of the launcher's own run, read from the environment once at
  // its start: the defaults, with the slowest transfer of
  // LowSpeedLimitFromEnvironment() for both downloaders and the system
  // download. Tests give the engine settings of their own instead.
  static UpdateEngineSettings from_environment();
  // Gives the downloaders the rule's reply, line and speed limits.
  void apply_rule();
};


class UpdateEngine {
 public:
  // Set-up, step threads and the dialog (update_engine.cpp).

  UpdateEngine(DialogSender send, LauncherEventReporter report, UpdateEngineSettings settings = {});
  // Waits for the step threads it started.
  ~UpdateEngine();
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // Sets the engine up for one run: the temporary update folder
  // (program folder + "Patch/Temp/", emptied, and killed writers' temporaries
  // below the program folder removed, unless in install-patch mode),
  // the installed documents and the HTTP downloader. False, after
  // "客户端损坏，请修复!" and message 2061, when one of them fails.
  bool initNet(bool install_patch, bool full, std::function<void(const char*)> info_output,
               std::function<void(float)> single_progress, std::function<void(float)> total_progress,
               const _tstringA& configuration_root, const _tstringA& program_folder);
  // Reads the installed launcher list (LauncherCfg/ when it is there, else
  // Config/), platform list and update configuration (section RDTest).
  bool InitBasic();
  // The folders the launcher writes: the program folder, its Config/ and
  // Backup/, the temporary update folder, the configuration root's Config/
  // and LauncherCfg/, and the folder of every listed file installed or
  // left by an interrupted install.
  std::vector<_tstringA> WrittenFolders() const;
  // Waits at most `limit` until no step thread runs; false when one still does.
  bool WaitForSteps(std::chrono::milliseconds limit);
  // Sets stopped once, closes the HTTP downloader and, when no download or
  // install runs, posts 5030.
  void StopEngine();

  // Each starts the step of its message on a thread of its own.
  void StartVersionConfigDownload();
  void StartLauncherListDownload();
  void StartLauncherUpdateOrNext();
  void StartSelfUpdate();
  void StartPlatformListDownload();
  void StartPlatformDifference();
  void StartInstall();
  void StartFileDownload();
  void StartTempCleanup();
  // Waits 500 ms and sends 2042, on a thread of its own.
  void BeginVersionCheck();

  // Formats one log line (printf-style) and writes it once, unchanged; the
  // level has no effect.
  void SetLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  std::intptr_t Send(unsigned message);
  void Post(unsigned message);
  // Reports the event and logs the line its result picks.
  void ReportEvent(int event_id);

  // The version check (update_version_check.cpp).

  // Picks the update URL of the provider's list (kTelecomProvider: Telecom,
  // any other: Netcom).
  void ChooseUpdateServer(int provider);
  // Fetches the server's UpdateCfg.xml, whole or as the incremental chain;
  // sends 2044, or 2043 when nothing arrived.
  void DownloadVersionConfig();
  // Reads the downloaded UpdateCfg.xml and tells whether the server offers a
  // newer inner version.
  bool CompareVersions(bool& parse_failed);

  // The file lists (update_file_lists.cpp).

  // Fetch the server's lists into the temporary update folder.
  void DownloadPlatformFileList();
  void DownloadLauncherFileList();
  // Compares the downloaded launcher list with the installed one and fills
  // the pending launcher files; sends 2049, or 2048 when the list is unreadable.
  void CompareLauncherFileList();
  // Compares the downloaded platform list with the installed one, fills the
  // download lists and writes TmpDownloadList.xml; sends 4024 and 2062.
  void BuildPlatformDownloadList();
  void ReportPlatformDownloadTotals();
  // Count and total bytes of the pending launcher files.
  void GetLauncherUpdateTotals(std::uint32_t& count, std::uint32_t& total_bytes) const;

  // Downloading (update_download.cpp).

  // Fetches one URL, the one fetch entry of every step: "ftp://" (lower
  // case) through the FTP client, anything else through the HTTP downloader,
  // within `bounds` (a document's when none are given). The byte count, none
  // on failure (an empty file arrives as 0 bytes); LastFetchEnd() tells
  // whether a bound or the disk refused it.
  std::optional<std::uint32_t> DownloadFile(const _tstringA& url, const _tstringA& ftp_port, const _tstringA& ftp_user,
                                            const _tstringA& ftp_password, const _tstringA& local_path, bool progress,
                                            std::optional<FetchBounds> bounds = std::nullopt);
  // The system download (the fallback way, following redirects) within the
  // bounds; true on success. LastFetchEnd() as for DownloadFile.
  bool SystemDownload(const _tstringA& url, const _tstringA& local_path, std::optional<FetchBounds> bounds = std::nullopt);
  const FetchEnd& LastFetchEnd() const { return last_fetch_end_; }
  const FetchRule& Rule() const { return settings_.rule; }
  // Fetches and checks every listed file.
  void DownloadUpdateFiles();

  // The install (update_install.cpp).

  // Installs the files of TmpDownloadList.xml into the program folder, then
  // the new lists into Config/; sends 2057, or 2074 when a file failed.
  void InstallPlatformUpdate();
  // Installs each entry (an unpacked or copied file whose content has the
  // entry's MD5); false when one failed or a stop was asked for.
  bool InstallUnzipFile(FileList& entries);
  // Records the entries in the installed platform files and saves them as
  // TmpClientFileList.xml. 0, or the system's error number of the write.
  std::uint32_t RecordInstalledPlatformFiles(const FileList& entries);
  // Empties the temporary update folder; sends 2059.
  void _kCleanTempFile();

  // The self-update (update_self.cpp).

  // Fetches the pending launcher files into the temporary update folder;
  // sends 2050.
  void DownloadLauncherFiles();
  // Unpacks the fetched launcher files whose content has the listed MD5 into
  // the configuration root ("launcher.exe" as "launcher.exe.new" into the
  // program folder); sends
  // 2051 to restart, else 2045, or 2052 once the passes with files missing
  // reach their bound.
  void InstallLauncherFiles();
  // Records the installed entries and saves LauncherCfg/LauncherFileList.xml.
  bool RecordInstalledLauncherFiles(const FileList& entries);

  // The state of the run. Folders, set by initNet:
  _tstringA config_root;
  _tstringA config_root_bytes;
  // The launcher's own folder, where a new launcher is written and started.
  _tstringA program_root;
  _tstringA temp_folder;
  // The installed documents, read by InitBasic:
  std::vector<_tstringA> telecom_urls;
  std::vector<_tstringA> netcom_urls;
  _tstringA local_inner_version;
  _tstringA local_client_version;
  bool domain_form = false;
  FileListMap installed_platform_files;
  FileListMap installed_launcher_files;
  // The files of the download list an earlier install left (its writes may
  // have been cut short), read by initNet before the temporary update folder
  // is emptied.
  FileListMap interrupted_install_files;
  // The version check's:
  _tstringA update_url;
  _tstringA server_client_version;
  _tstringA server_inner_version;
  _tstringA config_step_version;
  // The file lists':
  FileList pending_launcher_files;
  FileList platform_download_list;
  FileList listed_download_entries;
  std::uint32_t total_bytes = 0;
  std::uint32_t file_count = 0;
  bool compressed = false;
  bool full_download = false;
  // Downloading's and the install's:
  std::uint32_t bytes_done = 0;
  // The system's error code of the install's first failure (0: none).
  std::uint32_t install_error = 0;
  // The install has shown its own box for its failure (error 1050): the
  // dialog shows none of its own.
  bool install_box_shown = false;
  int launcher_passes = 0;
  bool initialized = false;
  std::atomic<bool> stopped{false};
  std::atomic<bool> downloading{false};
  std::atomic<bool> installing{false};
  std::function<void(float)> m_SingleProgressFunc;
  std::function<void(float)> m_TotalProgressFunc;
  std::function<void(const char*)> InfoOutputFunCallback;

  CINetDownLoad InetDownload;
  FTP::CFtpDownLoad ftp_download;

  // Posts a message (5030 only); without a poster it is sent.
  std::function<void(unsigned)> post;

 private:
  void start(void (UpdateEngine::*step)());
  void wait_and_ask_for_version();
  void send_record(std::uint32_t code, const std::string& name, std::uint32_t index, std::uint32_t count,
                   std::uint32_t already_valid, std::uint32_t speed, std::int32_t size);

  UpdateEngineSettings settings_;
  FetchEnd last_fetch_end_;
  // Held for each fetch: the steps share one HTTP downloader and one FTP
  // client, and a step can start while another still downloads (another
  // program's message can start the next step of the flow at any time).
  std::mutex fetch_mutex_;
  DialogSender send_;
  LauncherEventReporter report_;
  std::mutex threads_mutex_;
  std::condition_variable steps_done_;
  int running_steps_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vornw::launcher
