/*
 * Downloads files over FTP in passive mode, with retries and with limits on time, speed and size.
 * Download repeats Attempt, which parses the URL, logs in unless the open connection fits, and
 * sends TYPE, PASV and RETR in that order before copying the data connection to the local file.
 * Replies climb through layers: ReceiveReply adds bytes to reply_buffer_, ParseReply cuts off a
 * line, ReadReply joins a whole reply and AwaitReply looks for a code. Failures travel as
 * PatchException, and Download and Login turn them into result codes; end_ records whether a limit
 * or a local write was the cause.
 */
#include "launcher/ftp_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/result.h"
#include "launcher/download_paths.h"
#include "launcher/paths.h"

namespace vornw::launcher::FTP {

// Shared by every client in the process. Either may be null, which hook_text and hook_format check
// for.
OutputHook MessageHook = nullptr;
OutputHook ErrorHook = nullptr;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFtpBlockSize = 102400;
// The longest single poll or sleep, and so about the longest time before a stop is noticed.
constexpr std::chrono::milliseconds kSlice{50};
constexpr const char* kPasswordMask = "******";

void hook_text(OutputHook hook, const char* text) {
  if (hook != nullptr) hook(text);
}

void hook_format(OutputHook hook, const char* format, ...) __attribute__((format(printf, 2, 3)));
void hook_format(OutputHook hook, const char* format, ...) {
  if (hook == nullptr) return;
  // Longer texts are cut to 4095 bytes for the hook.
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  hook(buffer);
}

void hook_system_error(int err) { hook_text(ErrorHook, sys_error_text(err).c_str()); }

// Result codes after which Download tries again; any other code ends it at the first failure.
bool is_retried(int code) { return code == 1 || code == 3 || code == 8 || code == 9 || code == 10 || code == 11; }

bool starts_with_code(const _tstringA& line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// The last line of a multi-line reply repeats its code followed by a blank.
bool ends_reply(const _tstringA& line, int code) {
  // In a reply that opens with "220-Hello", another "220-" line doesn't end it because of its
  // hyphen; "220 Ready" does, and so does a bare "220".
  return starts_with_code(line) && line.ToInt() == code && (line.size() == 3 || line[3] == ' ');
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// The URL with the password of its account replaced by the mask, for texts
// that hooks and the last error keep.
_tstringA masked_url(const char* url) {
  _tstringA text = url == nullptr ? "" : url;
  const std::size_t start = _tstringA(text.Left(6)).CompareNoCase("ftp://") == 0 ? 6 : 0;
  const std::ptrdiff_t at = text.ReverseFind('@');
  const std::ptrdiff_t colon = text.Find(':', start);
  if (at < 0 || colon < 0 || at < colon) return text;
  return text.Left(static_cast<std::size_t>(colon) + 1) + kPasswordMask + text.substr(static_cast<std::size_t>(at));
}

}  // namespace

PatchException::PatchException(int code, const char* format, ...) : code_(code) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf only measures and uses up its argument list, so it gets a copy and the
  // second call can still read the original.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    // One byte more than the text, for the terminating NUL that the resize below takes off again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    message_ = text;
  }
  va_end(args);
}

std::optional<FtpUrl> ParseFtpUrl(const _tstringA& url) {
  _tstringA rest = SlashUrl(url);
  if (_tstringA(rest.Left(6)).CompareNoCase("ftp://") == 0) rest = rest.substr(6);
  FtpUrl parsed;
  const std::ptrdiff_t at = rest.ReverseFind('@');
  const std::ptrdiff_t colon = rest.Find(':', 0);
  if (at >= 0 && colon >= 0 && at > colon) {
    parsed.user = rest.Left(static_cast<std::size_t>(colon));
    parsed.password = rest.Mid(static_cast<std::size_t>(colon) + 1, static_cast<std::size_t>(at - colon - 1));
    parsed.has_credentials = true;
    rest = rest.substr(static_cast<std::size_t>(at) + 1);
  }
  const std::ptrdiff_t slash = rest.Find('/', 0);
  const std::ptrdiff_t port_colon = rest.Find(':', 0);
  if (slash < 0) return std::nullopt;
  if (port_colon >= 0) {
    if (port_colon > slash) return std::nullopt;
    parsed.host = rest.Left(static_cast<std::size_t>(port_colon));
    const _tstringA port_text = rest.Mid(static_cast<std::size_t>(port_colon) + 1,
                                         static_cast<std::size_t>(slash - port_colon - 1));
    if (!port_text.empty()) parsed.port = static_cast<std::uint16_t>(port_text.ToInt());
  } else {
    parsed.host = rest.Left(static_cast<std::size_t>(slash));
  }
  parsed.path = rest.substr(static_cast<std::size_t>(slash) + 1);
  return parsed;
}

// Reads the list from its end: the last number is the port's low byte and the one before it the
// high byte. "(10,0,0,5,4,1)" gives port 4 * 256 + 1 = 1025 and address 10.0.0.5. A list without
// commas still returns true, with port 0, which Connect then refuses.
bool ParsePasvReply(const _tstringA& line, _tstringA& address, std::uint16_t& port) {
  const std::ptrdiff_t open = line.Find('(', 0);
  const std::ptrdiff_t close = line.Find(')', 0);
  if (open < 0 || close < 0 || close < open) return false;
  _tstringA text = line.Mid(static_cast<std::size_t>(open) + 1, static_cast<std::size_t>(close - open - 1));
  int low = 0, high = 0;
  std::ptrdiff_t comma = text.ReverseFind(',');
  if (comma >= 0) {
    low = _tstringA(text.substr(static_cast<std::size_t>(comma) + 1)).ToInt();
    text = text.Left(static_cast<std::size_t>(comma));
    comma = text.ReverseFind(',');
    if (comma >= 0) {
      high = _tstringA(text.substr(static_cast<std::size_t>(comma) + 1)).ToInt();
      text = text.Left(static_cast<std::size_t>(comma));
    }
  }
  port = static_cast<std::uint16_t>(high * 256 + low);
  text.Replace(',', '.');
  address = text;
  return true;
}

std::optional<std::uint32_t> ParseAnnouncedSize(const _tstringA& line) {
  // The last bracket is used because a file name earlier in the line may contain brackets: "150
  // Opening a(1).zip (1234 bytes)" gives 1234.
  const std::ptrdiff_t open = line.ReverseFind('(');
  if (open < 0) return std::nullopt;
  const std::ptrdiff_t close = line.Find(')', static_cast<std::size_t>(open));
  if (close < 0) return std::nullopt;
  return static_cast<std::uint32_t>(
      _tstringA(line.Mid(static_cast<std::size_t>(open) + 1, static_cast<std::size_t>(close - open - 1))).ToInt());
}

CFtpDownLoad::CFtpDownLoad() : CFtpDownLoad(FtpSettings{}) {}

CFtpDownLoad::CFtpDownLoad(FtpSettings settings) : settings_(settings), block_(kFtpBlockSize) {}

CFtpDownLoad::~CFtpDownLoad() {
  stop_ = true;
  Close();
}

// Waits in slices of at most kSlice and looks for a stop before each. A limit of zero times out
// without polling. `ready` also covers a socket in error, which the caller's next recv, send or
// getsockopt reveals; after `failed`, errno is poll's.
CFtpDownLoad::Wait CFtpDownLoad::wait_for(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (stopping()) return Wait::stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::timed_out;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::failed;
    if (n > 0) return Wait::ready;
  }
}

void CFtpDownLoad::Fail(int code, const char* text) {
  // A stop makes the running step fail as well, so it is checked first and replaces the caller's
  // code and text. This function never returns normally.
  if (stopping()) throw PatchException(kFtpStopped, "%s", "下载过程被用户中止");
  throw PatchException(code, "%s", text);
}

int CFtpDownLoad::Connect(const char* host, std::uint16_t port) {
  if (host == nullptr || port == 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A numeric address needs no look-up. Otherwise the first IPv4 address found is used, and it is
  // copied out before the list is freed.
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      hook_text(ErrorHook, ::gai_strerror(rc));
      return -1;
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  // Non-blocking, so that connect, send and recv can all wait in wait_for, where a stop and the
  // time limits are seen.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    hook_system_error(errno);
    return -1;
  }
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      const Wait w = wait_for(fd, POLLOUT, settings_.connect_timeout);
      err = w == Wait::timed_out ? ETIMEDOUT : w == Wait::stopped ? ECANCELED : 0;
      socklen_t length = sizeof err;
      // Ready only means that the attempt has ended; SO_ERROR tells whether it succeeded, with 0
      // for a connection.
      if (w == Wait::ready && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    }
  }
  if (err != 0) {
    hook_system_error(err);
    ::close(fd);
    return -1;
  }
  return fd;
}

// May be called repeatedly, as each descriptor is set to -1 once closed. QUIT is sent as a
// courtesy and its answer isn't awaited.
void CFtpDownLoad::Close() {
  if (control_ != -1) {
    static const char kQuit[] = "QUIT\r\n";
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
    // SIGPIPE that would end the process.
    [[maybe_unused]] ssize_t sent = ::send(control_, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL);
    ::close(control_);
    control_ = -1;
  }
  if (data_ != -1) {
    ::close(data_);
    data_ = -1;
  }
  // Bytes left from this connection would otherwise be read as the greeting of the next one.
  reply_buffer_.clear();
  scanned_ = 0;
}

// Callers in this file ignore the result: a failed send closes the connection, so the AwaitReply
// that follows returns -1 and reports the failure there.
bool CFtpDownLoad::SendCommand(const _tstringA& command) {
  if (command.rfind("PASS ", 0) == 0) {
    hook_format(MessageHook, "PASS %s", kPasswordMask);
  } else {
    hook_text(MessageHook, command.c_str());
  }
  if (control_ == -1) {
    last_error_ = "FTP连接无效！";
    hook_text(ErrorHook, last_error_.c_str());
    return false;
  }
  const std::string line = command + "\r\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(control_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket's send buffer is full; the rest of the line goes out once there is room again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_for(control_, POLLOUT, settings_.reply_timeout) == Wait::ready) {
      continue;
    }
    hook_system_error(n < 0 ? errno : EPIPE);
    Close();
    return false;
  }
  return true;
}

// Adds the bytes of one successful recv to reply_buffer_, which may be part of a line or several
// lines. False means that nothing was added: the connection is closed by then, except after a
// stop, where closing is left to the caller's error path.
bool CFtpDownLoad::ReceiveReply() {
  if (control_ == -1) return false;
  const auto started = Clock::now();
  const auto deadline = reply_deadline_ ? *reply_deadline_ : started + settings_.reply_timeout;
  // A reply's first byte comes soon or never: the rest of the reply has the
  // reply's whole deadline.
  const auto first_deadline =
      reply_started_ ? deadline : std::min(deadline, started + settings_.first_byte_timeout);
  for (;;) {
    const auto now = Clock::now();
    // A reply that trickles in ends as one that never comes.
    if (reply_speed_ && reply_speed_->TooSlow(now)) {
      end_.by_limit = true;
      hook_system_error(ETIMEDOUT);
      Close();
      return false;
    }
    // Wakes at the end of the speed window at the latest, so that TooSlow is asked in time even
    // when nothing arrives.
    const auto until = reply_speed_ ? std::min(first_deadline, reply_speed_->WindowEnd()) : first_deadline;
    const Wait w = wait_for(control_, POLLIN,
                            std::max(std::chrono::milliseconds(0),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
    if (w == Wait::stopped) return false;
    if (w == Wait::timed_out && Clock::now() < first_deadline) continue;  // the window's turn
    if (w != Wait::ready) {
      if (w == Wait::timed_out) end_.by_limit = true;
      hook_system_error(w == Wait::timed_out ? ETIMEDOUT : errno);
      Close();
      return false;
    }
    char buffer[1024];
    const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      hook_system_error(errno);
      Close();
      return false;
    }
    if (n == 0) {  // the server has closed the connection
      Close();
      return false;
    }
    reply_started_ = true;
    if (reply_speed_) reply_speed_->Add(static_cast<std::uint64_t>(n));
    std::string text(buffer, static_cast<std::size_t>(n));
    // Lines not yet taken apart stay: a server may send two replies at once.
    reply_buffer_.append(text);
    // Trims the copy for the hook only; ParseReply needs the newline in reply_buffer_.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    hook_text(MessageHook, text.c_str());
    return true;
  }
}

bool CFtpDownLoad::ParseReply() {
  // Only the bytes that came since the last look are searched.
  const std::size_t lf = reply_buffer_.find('\n', std::min(scanned_, reply_buffer_.size()));
  if (lf == std::string::npos) {
    // With "226 do" in the buffer, the next search starts at offset 6, and once "ne\r\n" has come
    // the line is "226 done". This keeps a long line arriving in small pieces from being searched
    // again from the start each time.
    scanned_ = reply_buffer_.size();
    if (reply_buffer_.empty()) reply_code_ = 0;
    return false;  // no whole line yet
  }
  scanned_ = 0;
  reply_line_ = reply_buffer_.substr(0, lf);
  reply_buffer_.erase(0, lf + 1);
  if (!reply_line_.empty() && reply_line_.back() == '\r') reply_line_.pop_back();
  reply_code_ = reply_line_.ToInt();
  return true;
}

// Looks in the buffer before receiving, so a reply that came together with the previous one is
// used without waiting for the network.
bool CFtpDownLoad::ReceiveReplyLine() {
  for (;;) {
    if (ParseReply()) {
      // A whole line can arrive in one receive, so its length is checked here as well as that of
      // an unfinished line below.
      if (reply_line_.size() <= settings_.max_line) return true;
      break;
    }
    // A line without end is refused once it is longer than any reply line.
    if (reply_buffer_.size() > settings_.max_line) break;
    if (!ReceiveReply()) return false;
  }
  end_.by_limit = true;
  hook_system_error(EMSGSIZE);
  Close();
  return false;
}

int CFtpDownLoad::ReadReply() {
  // One reply, however many receives it takes, is held to the slowest
  // transfer, to a short wait for its first byte and to one deadline.
  reply_speed_.emplace(settings_.low_speed, Clock::now());
  reply_deadline_ = Clock::now() + settings_.reply_timeout;
  // Bytes kept from the last receive are the start of this reply, so the short wait for a first
  // byte no longer applies.
  reply_started_ = !reply_buffer_.empty();
  // Clears the per-reply limits on every way out, so that none of them carries over to a later
  // receive.
  struct Forget {
    CFtpDownLoad& client;
    ~Forget() {
      client.reply_speed_.reset();
      client.reply_deadline_.reset();
    }
  } const forget{*this};
  if (!ReceiveReplyLine()) return -1;
  const int code = reply_code_;
  const _tstringA first = reply_line_;
  bool continued = starts_with_code(first) && first.size() > 3 && first[3] == '-';
  for (std::size_t lines = 1; continued; ++lines) {
    if (lines >= settings_.max_lines) {
      end_.by_limit = true;
      hook_system_error(EMSGSIZE);
      Close();
      return -1;
    }
    if (!ReceiveReplyLine()) return -1;
    continued = !ends_reply(reply_line_, code);
  }
  // Callers see the first line, not the closing one: the PASV address and the announced size are
  // parsed from reply_line_ after this returns.
  reply_line_ = first;
  reply_code_ = code;
  return code;
}

// Returns the wanted code, or the first one outside 100 to 199, and leaves judging it to the
// caller. While waiting for 220, a 120 is passed over and the next reply read. A negative result
// means that no full reply was obtained.
int CFtpDownLoad::AwaitReply(int wanted) {
  // Preliminary replies without end count as the lines of one reply.
  for (std::size_t replies = 1;; ++replies) {
    const int code = ReadReply();
    if (code < 0 || code == wanted) return code;
    if (code < 100 || code >= 200) return code;
    if (replies >= settings_.max_lines) {
      end_.by_limit = true;
      Close();
      return -1;
    }
  }
}

// Needs host_, login_port_ and the login fields set beforehand. Returns 0 with the connection open
// and logged in; on failure it closes the connection, so that Attempt can't later reuse one that
// is only half logged in.
int CFtpDownLoad::Login() {
  try {
    hook_format(MessageHook, "正在连接至 [%s:%d] ...", host_.c_str(), login_port_);
    control_ = Connect(host_.c_str(), login_port_);
    if (control_ == -1) {
      if (stopping()) Fail(kFtpStopped, "");
      throw PatchException(kFtpConnectFailed, "[%s:%d]连接失败", host_.c_str(), login_port_);
    }
    hook_text(MessageHook, "连接成功");
    int code = AwaitReply(220);
    if (code < 0) Fail(kFtpNoReply, "服务器未返回220准备完毕消息");
    if (code != 220) Fail(kFtpNoReply, "服务器未成功返回");
    SendCommand("USER " + login_user_);
    // A server may answer 230 straight away, in which case no password is sent.
    code = AwaitReply();
    // A server that asks for a password gets one, the empty one included.
    if (code == 331) {
      SendCommand("PASS " + login_password_);
      code = AwaitReply();
    }
    if (code == 230) {
      hook_text(MessageHook, "登陆成功！");
      return 0;
    }
    if (code == 530) Fail(kFtpLoginFailed, "FTP账号或密码错误");
    Fail(kFtpLoginFailed, "FTP登陆失败！");
  } catch (const PatchException& e) {
    Close();
    last_error_ = e.GetMessage();
    hook_text(ErrorHook, last_error_.c_str());
    return e.GetCode();
  }
}

void CFtpDownLoad::Attempt(const char* url, const char* local_path, std::uint32_t* size) {
  if (url == nullptr) throw PatchException(kFtpBadUrl, "%s", "下载路径为空");
  if (local_path == nullptr) throw PatchException(kFtpLocalFailed, "%s", "本地保存路径为空");
  const std::optional<FtpUrl> parsed = ParseFtpUrl(url);
  const _tstringA shown_url = masked_url(url);
  if (!parsed) throw PatchException(kFtpBadUrl, "%s 为无效URL路径", shown_url.c_str());
  // An account in the URL takes precedence over the one set on the object, and user and password
  // are always taken from the same source.
  const _tstringA url_user = parsed->has_credentials ? parsed->user : user;
  const _tstringA url_password = parsed->has_credentials ? parsed->password : password;
  const std::uint16_t url_port = parsed->port != 0 ? parsed->port : port;
  const _tstringA login_user = url_user.empty() ? _tstringA("anonymous") : url_user;

  // The logged-in connection serves every download from the same server and account.
  const bool same_login = IsConnected() && parsed->host == host_ && url_port == login_port_ &&
                          login_user == login_user_ && url_password == login_password_;
  if (!same_login) {
    Close();
    host_ = parsed->host;
    login_user_ = login_user;
    login_password_ = url_password;
    login_port_ = url_port;
    hook_format(MessageHook, "FtpDownLoad 初始化: IP[%s] Port[%d] UserName[%s] PassWord[%s]", host_.c_str(),
                login_port_, url_user.c_str(), kPasswordMask);
    const int code = Login();
    if (code != 0) throw PatchException(code, "%s", "登陆失败！");
  }

  SendCommand("TYPE I");
  // The code isn't judged, but the reply has to be read, or the wait after PASV would take it for
  // its own.
  AwaitReply();
  SendCommand("PASV");
  if (AwaitReply(227) != 227) Fail(kFtpNoReply, "服务器未成功返回");
  _tstringA named_address;
  std::uint16_t data_port = 0;
  if (!ParsePasvReply(reply_line_, named_address, data_port)) {
    throw PatchException(kFtpBadReply, "%s", "服务器返回IP：端口号数据异常");
  }
  // The data connection goes to the server of the control connection, whatever
  // address the reply names.
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  char peer_text[INET_ADDRSTRLEN] = "";
  if (::getpeername(control_, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text) == nullptr) {
    Fail(kFtpConnectFailed, "FTP连接无效！");
  }
  if (data_ != -1) {
    ::close(data_);
    data_ = -1;
  }
  data_ = Connect(peer_text, data_port);
  if (data_ == -1) {
    if (stopping()) Fail(kFtpStopped, "");
    throw PatchException(kFtpConnectFailed, "连接[%s:%d]失败", peer_text, data_port);
  }

  SendCommand("RETR " + parsed->path);
#ifdef VORNW_TESTING
  if (retr_reply_delay_.count() > 0) std::this_thread::sleep_for(retr_reply_delay_);
#endif
  const int code = AwaitReply(150);
  if (code == 550) throw PatchException(kFtpBadUrl, "服务器上[%s]不存在", shown_url.c_str());
  if (code != 150) Fail(kFtpNoReply, "服务器未成功返回");
  const std::optional<std::uint32_t> announced = ParseAnnouncedSize(reply_line_);
  if (!announced) throw PatchException(kFtpBadReply, "%s", "服务器返回150 获取文件长度失败！");

  // A size above the bound is refused before a byte is written.
  if (bounds_.too_large(*announced)) {
    end_.by_limit = true;
    throw PatchException(kFtpReceiveFailed, "%s", "服务器返回文件长度超出限制！");
  }

  // Local files are touched only after the server has accepted the request and its size has
  // passed, so a 550 leaves an existing file as it was.
  const _tstringA folder = FolderOfPath(local_path);
  if (!folder.empty() && !CreateFolderTree(folder)) {
    throw PatchException(kFtpLocalFailed, "[%s]创建目录失败", folder.c_str());
  }
  // Has to come before the open, which would fail on a file whose owner lacks write permission.
  ClearReadOnly(local_path);
  const int fd = OpenLocalFileForWriting(local_path, true);
  if (fd < 0) {
    end_.write_errno = errno;
    throw PatchException(kFtpLocalFailed, "[%s]创建文件失败，", local_path);
  }
  // Locals are destroyed in reverse order, so a refused file is unlinked while still open, which
  // POSIX allows, and closed afterwards.
  FileCloser closer(fd);
  // What a download refused by a bound or by the disk wrote goes with it.
  struct RemoveUnlessKept {
    const char* path;
    const FetchEnd& end;
    ~RemoveUnlessKept() {
      // Failures that set neither mark, such as a dropped connection, leave the partial file in
      // place.
      if (end.by_limit || end.write_errno != 0) ::unlink(NativePath(path).c_str());
    }
  } const remove_refused{local_path, end_};

  std::uint64_t received = 0;
  int receive_error = 0;
  // A trickle ends like silence: each window must bring its share.
  LowSpeedCheck speed(settings_.low_speed, Clock::now());
  auto data_deadline = Clock::now() + settings_.data_timeout;
  while (!stopping()) {
    const auto now = Clock::now();
    if (speed.TooSlow(now) || bounds_.past_deadline(now)) {
      end_.by_limit = true;
      receive_error = ETIMEDOUT;
      break;
    }
    // Three limits run side by side: silence since the last data, the current speed window and the
    // end of the whole fetch. The wait lasts until the earliest, and the checks at the top of the
    // loop then decide whether it was final.
    const auto until = std::min({data_deadline, speed.WindowEnd(), bounds_.deadline});
    const auto limit = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    const Wait w = wait_for(data_, POLLIN, limit);
    if (w == Wait::stopped) break;
    if (w == Wait::timed_out && Clock::now() < data_deadline) continue;  // the window's turn
    if (w != Wait::ready) {
      if (w == Wait::timed_out) end_.by_limit = true;
      receive_error = w == Wait::timed_out ? ETIMEDOUT : errno;
      break;
    }
    const ssize_t n = ::recv(data_, block_.data(), block_.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      receive_error = errno;
      break;
    }
    // The server closes the data connection at the end of the file, but a broken transfer can look
    // the same; the comparison with the announced size below tells them apart.
    if (n == 0) break;
    received += static_cast<std::uint64_t>(n);
    if (bounds_.too_large(received) || received > *announced) {
      // More than announced, or than the bound: nothing the check could take.
      end_.by_limit = bounds_.too_large(received);
      receive_error = EMSGSIZE;
      break;
    }
    speed.Add(static_cast<std::uint64_t>(n));
    data_deadline = Clock::now() + settings_.data_timeout;
    // A report that is refused ends the download as a stop does.
    if (progress_ != nullptr && !progress_->report(received, *announced)) stop_ = true;
    // write may take only part of a block, so it repeats until all n bytes are stored. The block
    // is written even when the report above has just asked for a stop.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w2 = ::write(fd, block_.data() + done, static_cast<std::size_t>(n - done));
      if (w2 < 0 && errno == EINTR) continue;
      if (w2 <= 0) {
        // A short write is the disk's full one.
        end_.write_errno = w2 < 0 ? errno : ENOSPC;
        throw PatchException(kFtpLocalFailed, "[%s]写入文件失败", local_path);
      }
      done += w2;
    }
  }
  if (receive_error == EMSGSIZE && !end_.by_limit) {
    throw PatchException(kFtpSizeMismatch, "%s", "下载文件大小与服务器返回文件大小不符！");
  }
  if (receive_error != 0) {
    hook_system_error(receive_error);
    throw PatchException(kFtpReceiveFailed, "%s", "网络连接断开，下载失败！");
  }
  if (received != *announced) throw PatchException(kFtpSizeMismatch, "%s", "下载文件大小与服务器返回文件大小不符！");
  if (stopping()) throw PatchException(kFtpStopped, "%s", "下载过程被用户中止");

  // The closed data connection alone isn't proof of success; the server has to confirm it with
  // 226. Only then is `size` filled in, so it stays untouched on every failure.
  if (AwaitReply(226) != 226) Fail(kFtpNoReply, "服务器未返回226传输完成信息！");
  ::close(data_);
  data_ = -1;
  hook_format(MessageHook, "下载[%s]完成", shown_url.c_str());
  if (size != nullptr) *size = static_cast<std::uint32_t>(received);
}

std::uint32_t CFtpDownLoad::Download(const char* url, const char* local_path, std::uint32_t* size) {
  // A retry_count of 2 allows three attempts. With -1 the counter starts at 0, and the tests for
  // -1 below keep it from ending the loop, so the retries have no limit.
  int attempts_left = retry_count + 1;
  stop_ = false;
  end_ = {};
  for (;;) {
    if (stopping() || (attempts_left <= 0 && retry_count != -1)) return kFtpNotStarted;
    try {
      Attempt(url, local_path, size);
      return kFtpOk;
    } catch (const PatchException& e) {
      // Each retry starts with a new connection and login, as the old one may still hold replies
      // of the failed transfer. After a success the connection stays open for the next call.
      Close();
      last_error_ = e.GetMessage();
      hook_text(ErrorHook, last_error_.c_str());
      const int code = e.GetCode();
      if (!is_retried(code)) return static_cast<std::uint32_t>(code);
      --attempts_left;
      if (attempts_left <= 0 && retry_count != -1) return static_cast<std::uint32_t>(code);
      hook_format(MessageHook, "%ld毫秒后继续重试。。。", static_cast<long>(retry_delay));
      const auto until = Clock::now() + std::chrono::milliseconds(retry_delay);
      while (!stopping() && Clock::now() < until) std::this_thread::sleep_for(kSlice);
    }
  }
}

}  // namespace vornw::launcher::FTP
