#pragma once
// The HTTP downloader: one URL into one local file per call, on one kept
// libcurl handle (the stand-in for the system's internet handle).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "launcher/fetch_limits.h"
#include "launcher/low_speed.h"
#include "launcher/tstring.h"
#include "base/progress.h"

namespace vornw::launcher {

class IDownLoad {
 public:
  virtual bool Init() = 0;
  virtual bool Close() = 0;
  // Reports to the progress callback (SetProgressCallback) as it goes.
  virtual std::uint32_t Download(const char* url, const char* local_path, std::uint32_t* size) = 0;
  // Three slots no caller uses.
  virtual void Reserved1(void*, void*, void*) = 0;
  virtual void Reserved2(void*, void*, void*) = 0;
  virtual void Reserved3(void*, void*, void*) = 0;
  // Stores the progress callback (null clears it) that later downloads hear
  // (bytes so far, announced total; 0 without a length) and ask whether to
  // stop. It must outlive every download that runs while it is stored.
  virtual void SetProgressCallback(Progress* progress) = 0;
  virtual ~IDownLoad() = default;
};

// Results of CINetDownLoad::Download.
enum InetDownloadResult : std::uint32_t {
  kInetOk = 0,
  kInetFolderFailed = 4,    // the folder of the local path cannot be created
  kInetFileFailed = 5,      // the local file cannot be opened or written
  kInetOpenTimedOut = 10,   // no answer's headers within the time limit; the handle was renewed
  kInetOpenFailed = 11,     // the URL cannot be opened (also when closed)
  kInetBadStatus = 12,      // the status was neither 200 nor 206
  kInetBodyBrokenOff = 13,  // the body ended before its announced length, or a read failed
};

struct InetDownloadSettings {
  // How long the connection, the request and the answer's headers may take.
  std::chrono::milliseconds header_timeout{2000};
  // A body that brings no byte for this long has stalled and ends the
  // download (libcurl has no receive time-out of its own).
  std::chrono::seconds stall_time{30};
  // A body slower than this ends the download as a broken-off one
  // (libcurl's low-speed limit).
  LowSpeedLimit low_speed;
  // An answer's header line longer than this, or more header lines, is
  // refused as one that never ends.
  std::size_t max_line = 8192;
  std::size_t max_lines = 200;
  // The certificate authorities for https; empty: the system's.
  std::string ca_file;
};

class CINetDownLoad : public IDownLoad {
 public:
  CINetDownLoad() = default;
  explicit CINetDownLoad(InetDownloadSettings settings) : settings_(std::move(settings)) {}
  ~CINetDownLoad() override;
  CINetDownLoad(const CINetDownLoad&) = delete;
  CINetDownLoad& operator=(const CINetDownLoad&) = delete;

  // Opens the handle: user agent "vrn Downloader", no proxy (whatever the
  // environment says), no redirects. True when a handle was obtained.
  bool Init() override;
  // Closes the handle; from another thread it ends a running download.
  // Always true.
  bool Close() override;
  // Downloads the URL (backslashes become slashes; blanks and bytes from 0x80
  // up are percent-encoded) into the local path, which is created (and a file
  // there cleared of read-only and deleted) only after a 200 or 206 status.
  // Progress is reported per 8192-byte block and once more at the end of the
  // body to the progress callback; one that asks to stop ends the download
  // as Close() does, but keeps the handle. `size` receives the written
  // file's length on success. Result: an InetDownloadResult.
  std::uint32_t Download(const char* url, const char* local_path, std::uint32_t* size) override;
  void Reserved1(void*, void*, void*) override {}
  void Reserved2(void*, void*, void*) override {}
  void Reserved3(void*, void*, void*) override {}
  void SetProgressCallback(Progress* progress) override { progress_ = progress; }
  // The bounds of the downloads that follow (size, deadline of the whole
  // download); none by default. A download refused by one removes its file.
  void SetBounds(const FetchBounds& bounds) { bounds_ = bounds; }
  // How the last download ended: refused by a limit, or with a local write's
  // error number.
  const FetchEnd& LastEnd() const { return end_; }

  // The current (last) download's counters and URL.
  std::uint32_t downloaded() const { return downloaded_; }
  std::uint32_t total() const { return total_; }
  const _tstringA& url() const { return url_; }

 private:
  struct Transfer;
  bool open_handles();
  void close_handles();
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);
  bool start_body(Transfer& transfer);
  bool flush_block(Transfer& transfer);

  InetDownloadSettings settings_;
  void* handle_ = nullptr;  // CURL*, the kept handle
  void* multi_ = nullptr;   // CURLM*, drives the handle so that waits can be cut short
  std::uint32_t downloaded_ = 0;
  std::uint32_t total_ = 0;
  _tstringA url_;
  Progress* progress_ = nullptr;
  FetchBounds bounds_;
  FetchEnd end_;

  std::mutex mutex_;  // guards the handles against a Close from another thread
  bool running_ = false;
  std::atomic<bool> close_requested_{false};
};

}  // namespace vornw::launcher
