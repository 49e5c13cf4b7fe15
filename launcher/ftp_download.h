#pragma once
// The launcher's own FTP client: one file named by an ftp:// URL (which may
// carry a user name, a password and a port) into one local file, binary and
// passive, with the received byte count checked against the size the server
// announces. The control connection is kept between downloads from the same
// server. Inside the client every failure is a PatchException, caught at the
// top of Download, where the retry policy decides.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "launcher/fetch_limits.h"
#include "launcher/inet_download.h"
#include "launcher/tstring.h"
#include "base/progress.h"

namespace vornw::launcher::FTP {

// Failure codes (returned by CFtpDownLoad::Download); "retried" ones start
// another attempt while attempts are left.
enum FtpResult : int {
  kFtpOk = 0,
  kFtpConnectFailed = 1,    // control or data connection (retried)
  kFtpLoginFailed = 2,      // refused or not completed
  kFtpNoReply = 3,          // an expected reply did not arrive (retried)
  kFtpBadUrl = 6,           // URL missing or malformed, or no such file on the server
  kFtpLocalFailed = 7,      // local path missing, folder or file cannot be made or written
  kFtpBadReply = 9,         // the PASV or 150 reply cannot be taken apart (retried)
  kFtpReceiveFailed = 10,   // receiving on the data connection failed (retried)
  kFtpSizeMismatch = 11,    // bytes received differ from the announced size (retried)
  kFtpStopped = 12,         // stopped by the stop flag
  kFtpNotStarted = 13,      // stop flag up, or no attempt left, before an attempt
};

class PatchException {
 public:
  // The message is the printf formatting of the arguments, whole.
  PatchException(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  PatchException(const PatchException&) = default;
  PatchException& operator=(const PatchException&) = default;
  virtual ~PatchException() = default;
  int GetCode() const { return code_; }
  const _tstringA& GetMessage() const { return message_; }

 private:
  _tstringA message_;
  int code_;
};

// Receive the client's progress and information texts, and its error texts.
// Not installed in the launcher. Formatted texts are cut to 4095 bytes.
using OutputHook = void (*)(const char* text);
extern OutputHook MessageHook;
extern OutputHook ErrorHook;

struct FtpSettings {
  std::chrono::milliseconds connect_timeout{10000};  // control and data connections
  std::chrono::milliseconds first_byte_timeout{2000};  // the first byte of a reply
  std::chrono::milliseconds reply_timeout{10000};    // one whole reply, however many lines
  std::chrono::milliseconds data_timeout{30000};     // each wait for file data
  // A reply line longer than this, or a reply of more lines, is refused.
  std::size_t max_line = 8192;
  std::size_t max_lines = 200;
  // A transfer slower than this fails as a broken data connection (code 10).
  LowSpeedLimit low_speed;
};

// An ftp:// URL taken apart. Port 0 and empty credentials mean: the client's.
struct FtpUrl {
  _tstringA user;
  _tstringA password;
  bool has_credentials = false;
  _tstringA host;
  std::uint16_t port = 0;
  _tstringA path;  // without its leading "/"
};

// Backslashes become slashes; "ftp://" (any case) is dropped; credentials sit
// before the last "@" (user before the first ":"); then the host, an optional
// ":port" before the first "/", and the path. None for a URL without "/" or
// with its first ":" after the first "/".
std::optional<FtpUrl> ParseFtpUrl(const _tstringA& url);

// The address and port of a 227 reply's "(h1,h2,h3,h4,p1,p2)"; false without
// the parentheses.
bool ParsePasvReply(const _tstringA& line, _tstringA& address, std::uint16_t& port);

// The announced size of a 150 reply, read from its last parenthesised group
// ("for a(1).zip (52428 bytes)." announces 52428); none without one.
std::optional<std::uint32_t> ParseAnnouncedSize(const _tstringA& line);

class CFtpDownLoad {
 public:
  CFtpDownLoad();
  explicit CFtpDownLoad(FtpSettings settings);
  virtual ~CFtpDownLoad();
  CFtpDownLoad(const CFtpDownLoad&) = delete;
  CFtpDownLoad& operator=(const CFtpDownLoad&) = delete;

  // Downloads the URL into the local path (folders created, the file emptied
  // when there); `size` receives the bytes written. 0 or an FtpResult code.
  // The progress callback hears (bytes received, announced size) after
  // every block of an attempt; when it asks to stop, the download ends as
  // Stop() ends it.
  std::uint32_t Download(const char* url, const char* local_path, std::uint32_t* size);
  // Stores the progress callback (null clears it) that later downloads
  // report to. It must outlive every download that runs while it is stored.
  void SetProgressCallback(Progress* progress) { progress_ = progress; }
  // Raises the stop flag from any thread: a running transfer or wait ends.
  // The next Download lowers it.
  void Stop() { stop_ = true; }
  // The bounds of the downloads that follow (size, deadline of the whole
  // download); none by default.
  void SetBounds(const FetchBounds& bounds) { bounds_ = bounds; }
  // How the last download ended: refused by a limit (its file removed), or
  // with a local write's error number.
  const FetchEnd& LastEnd() const { return end_; }

  // Connects and logs in with the client's host, port, user and password:
  // 0 or a failure code (its own failures are caught here).
  int Login();
  // A connected socket, or -1.
  int Connect(const char* host, std::uint16_t port);
  // Sends QUIT on an open control connection and closes both connections.
  void Close();
  bool SendCommand(const _tstringA& command);
  // Receives what the server sent (at most 1024 bytes) after the text kept,
  // within the reply's time limits (a short one for its first byte).
  bool ReceiveReply();
  // Takes the next whole line of the kept text as the reply line.
  bool ParseReply();
  bool IsConnected() const { return control_ != -1; }

  const _tstringA& LastError() const { return last_error_; }
  int ReplyCode() const { return reply_code_; }

  // Set by the owner before a download; used when a URL names none.
  _tstringA user;
  _tstringA password;
  std::uint16_t port = 0;
  int retry_count = 0;            // further attempts; -1: no limit
  std::uint32_t retry_delay = 5000;  // milliseconds

#ifdef VORNW_TESTING
  // Waits this long before receiving the reply to RETR, so that replies the
  // server sends meanwhile arrive together.
  void delay_retr_reply_for_testing(std::chrono::milliseconds delay) { retr_reply_delay_ = delay; }
#endif

 private:
  enum class Wait { ready, timed_out, stopped, failed };
  // The stop flag is up or the download's progress asks to stop.
  bool stopping() { return stop_ || (progress_ != nullptr && progress_->stop_requested()); }
  Wait wait_for(int fd, short events, std::chrono::milliseconds limit);
  // Reads one whole reply (a multi-line one to its last line); its code, or
  // -1 when none arrived.
  int ReadReply();
  // Receives until the kept text holds a whole line, taken as the reply line;
  // false when none came, or when the line is longer than the cap.
  bool ReceiveReplyLine();
  // Reads replies, skipping preliminary ones (1xx) other than `wanted`, until
  // a final one: its code, or -1 when none arrived.
  int AwaitReply(int wanted = 0);
  void Attempt(const char* url, const char* local_path, std::uint32_t* size);
  // Throws code 12 when the stop flag is up, else `code` with the text.
  [[noreturn]] void Fail(int code, const char* text);

  FtpSettings settings_;
  int control_ = -1;
  int data_ = -1;
  _tstringA host_;
  _tstringA login_user_;
  _tstringA login_password_;
  std::uint16_t login_port_ = 0;
  int reply_code_ = 0;
  _tstringA reply_buffer_;
  _tstringA reply_line_;
  _tstringA last_error_;
  Progress* progress_ = nullptr;  // the progress callback
  std::optional<LowSpeedCheck> reply_speed_;  // the reply ReadReply is reading
  // The reply ReadReply is reading: its deadline, and whether a byte came.
  std::optional<std::chrono::steady_clock::time_point> reply_deadline_;
  bool reply_started_ = false;
  std::size_t scanned_ = 0;  // bytes of the kept text known to hold no line feed
  FetchBounds bounds_;
  FetchEnd end_;
  std::atomic<bool> stop_{false};
  std::vector<char> block_;  // 100 KiB of file data, this client's own
#ifdef VORNW_TESTING
  std::chrono::milliseconds retr_reply_delay_{0};
#endif
};

}  // namespace vornw::launcher::FTP
