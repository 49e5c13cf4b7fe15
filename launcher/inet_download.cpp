#include "launcher/inet_download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "launcher/curl_global.h"
#include "launcher/download_paths.h"
#include "launcher/paths.h"

namespace vornw::launcher {

namespace {
constexpr std::size_t kInetBlockSize = 8192;
using Clock = std::chrono::steady_clock;
// The size the server announced; 0 while it announced none.
std::optional<std::uint64_t> known_total(std::uint32_t total) {
  return total != 0 ? std::optional<std::uint64_t>(total) : std::nullopt;
}
}  // namespace

struct CINetDownLoad::Transfer {
  CINetDownLoad* self = nullptr;
  CURL* easy = nullptr;
  Progress* progress = nullptr;
  _tstringA local_path;
  int fd = -1;
  bool headers_done = false;
  std::size_t header_lines = 0;
  bool report_refused = false;
  std::uint32_t failure = 0;  // set by a callback that stopped the transfer
  std::array<char, kInetBlockSize> block{};
  Clock::time_point last_bytes = Clock::now();
  std::size_t block_used = 0;
};

CINetDownLoad::~CINetDownLoad() { close_handles(); }

bool CINetDownLoad::open_handles() {
  if (!EnsureCurlGlobal()) return false;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return false;
  }
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "vrn Downloader");
  UseCloseOnExecSockets(easy);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, whatever http_proxy says
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed.bytes_per_second));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed.window.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CINetDownLoad::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CINetDownLoad::on_body);
  handle_ = easy;
  multi_ = multi;
  return true;
}

void CINetDownLoad::close_handles() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  handle_ = nullptr;
  multi_ = nullptr;
}

bool CINetDownLoad::Init() {
  std::lock_guard lock(mutex_);
  if (running_) return false;
  close_handles();
  return open_handles();
}

bool CINetDownLoad::Close() {
  std::lock_guard lock(mutex_);
  if (running_) {
    close_requested_ = true;
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
  } else {
    close_handles();
  }
  return true;
}

bool CINetDownLoad::start_body(Transfer& t) {
  curl_off_t announced = -1;
  // An announced length above the bound is refused before anything is written.
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
      bounds_.too_large(static_cast<std::uint64_t>(announced))) {
    end_.by_limit = true;
    t.failure = kInetBodyBrokenOff;
    return false;
  }
  const _tstringA folder = FolderOfPath(t.local_path);
  if (!folder.empty() && !CreateFolderTree(folder)) {
    t.failure = kInetFolderFailed;
    return false;
  }
  ClearReadOnly(t.local_path);
  ::unlink(NativePath(t.local_path).c_str());
  t.fd = OpenLocalFileForWriting(t.local_path, false);
  if (t.fd < 0) {
    end_.write_errno = errno;
    t.failure = kInetFileFailed;
    return false;
  }
  t.last_bytes = Clock::now();
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
    total_ = static_cast<std::uint32_t>(length);
  }
  return true;
}

std::size_t CINetDownLoad::on_header(char* data, std::size_t size, std::size_t count, void* pointer) {
  auto& t = *static_cast<Transfer*>(pointer);
  const std::size_t n = size * count;
  if (t.headers_done) return n;
  // Header lines without end, or without number, are refused as silence is.
  if (n > t.self->settings_.max_line || ++t.header_lines > t.self->settings_.max_lines) {
    t.self->end_.by_limit = true;
    t.failure = kInetOpenTimedOut;
    return 0;
  }
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // an interim answer; the real one follows (its lines count)
  t.headers_done = true;
  if (status != 200 && status != 206) {
    t.failure = kInetBadStatus;
    return 0;
  }
  return t.self->start_body(t) ? n : 0;
}

bool CINetDownLoad::flush_block(Transfer& t) {
  std::size_t done = 0;
  while (done < t.block_used) {
    ssize_t n = ::write(t.fd, t.block.data() + done, t.block_used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A short write is the disk's full one.
      end_.write_errno = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  downloaded_ += static_cast<std::uint32_t>(t.block_used);
  t.block_used = 0;
  // A report that is refused ends the transfer at the loop's next turn, as a stop does.
  if (t.progress != nullptr && !t.progress->report(downloaded_, known_total(total_))) t.report_refused = true;
  return true;
}

std::size_t CINetDownLoad::on_body(char* data, std::size_t size, std::size_t count, void* pointer) {
  auto& t = *static_cast<Transfer*>(pointer);
  const std::size_t n = size * count;
  if (t.fd < 0) return 0;
  t.last_bytes = Clock::now();
  if (t.self->bounds_.too_large(static_cast<std::uint64_t>(t.self->downloaded_) + t.block_used + n)) {
    t.self->end_.by_limit = true;
    t.failure = kInetBodyBrokenOff;
    return 0;
  }
  std::size_t taken = 0;
  while (taken < n) {
    const std::size_t part = std::min(n - taken, kInetBlockSize - t.block_used);
    std::copy_n(data + taken, part, t.block.data() + t.block_used);
    t.block_used += part;
    taken += part;
    if (t.block_used == kInetBlockSize && !t.self->flush_block(t)) {
      t.failure = kInetFileFailed;
      return 0;
    }
  }
  return n;
}

std::uint32_t CINetDownLoad::Download(const char* url, const char* local_path, std::uint32_t* size) {
  Progress* const progress = progress_;
  downloaded_ = 0;
  total_ = 0;
  end_ = {};
  url_ = SlashUrl(url);
  CURL* easy = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr || url == nullptr || local_path == nullptr) return kInetOpenFailed;
    // Each download runs on a fresh copy of the kept handle (its settings;
    // the connections stay with the multi handle): libcurl 7.88 keeps, in a
    // reused easy handle, a pointer to the last header of the previous
    // answer, and continues that freed header when the next answer's first
    // header line is a continuation.
    easy = curl_easy_duphandle(static_cast<CURL*>(handle_));
    if (easy == nullptr) return kInetOpenFailed;
    running_ = true;
  }
  auto* multi = static_cast<CURLM*>(multi_);
  Transfer t;
  t.self = this;
  t.easy = easy;
  t.progress = progress;
  t.local_path = local_path;
  const std::string target = EncodeUrlForTransfer(url_);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (bounds_.max_bytes != 0) {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds_.max_bytes));
  }

  bool timed_out = false;
  bool closed = false;
  bool stalled = false;
  CURLcode code = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    code = CURLE_FAILED_INIT;
  } else {
    const auto header_deadline = Clock::now() + settings_.header_timeout;
    int running = 1;
    for (;;) {
      curl_multi_perform(multi, &running);
      if (running == 0) break;
      if (close_requested_ || t.report_refused || (progress != nullptr && progress->stop_requested())) {
        closed = true;
        break;
      }
      int wait_ms = 100;
      if (!t.headers_done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - Clock::now());
        if (left.count() <= 0) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      } else if (Clock::now() - t.last_bytes >= settings_.stall_time || bounds_.past_deadline(Clock::now())) {
        stalled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
    }
    curl_multi_remove_handle(multi, easy);
  }
  curl_easy_cleanup(easy);

  // Refused by a bound: silence, a trickle, a body past its time.
  if (timed_out || stalled || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_FILESIZE_EXCEEDED) end_.by_limit = true;
  std::uint32_t result = kInetOk;
  if (t.failure != 0) {
    result = t.failure;
  } else if (timed_out) {
    result = kInetOpenTimedOut;
  } else if (closed || stalled || code != CURLE_OK) {
    result = t.headers_done ? kInetBodyBrokenOff : kInetOpenFailed;
  } else if (!t.headers_done) {
    result = kInetOpenFailed;
  }
  if (t.fd >= 0) {
    // What arrived is kept, like every read that returned bytes; a good body
    // ends with the final empty read.
    const bool flushed = t.block_used == 0 || flush_block(t);
    if (result == kInetOk && !flushed) result = kInetFileFailed;
    if (result == kInetOk && total_ != 0 && downloaded_ != total_) result = kInetBodyBrokenOff;
    // The last report: the download is whole, so a refusal has nothing left to end.
    if (result == kInetOk && progress != nullptr) static_cast<void>(progress->report(downloaded_, known_total(total_)));
    if (result == kInetOk && size != nullptr) {
      struct stat st;
      *size = ::fstat(t.fd, &st) == 0 ? static_cast<std::uint32_t>(st.st_size) : downloaded_;
    }
    ::close(t.fd);
    // What a download refused by a bound or by the disk wrote goes with it.
    if (result != kInetOk && (end_.by_limit || end_.write_errno != 0)) ::unlink(NativePath(t.local_path).c_str());
  }

  std::lock_guard lock(mutex_);
  running_ = false;
  if (close_requested_) {
    close_requested_ = false;
    close_handles();
  } else if (timed_out) {
    // The open is abandoned with its handle; the next download gets a fresh one.
    close_handles();
    open_handles();
  }
  return result;
}

}  // namespace vornw::launcher
