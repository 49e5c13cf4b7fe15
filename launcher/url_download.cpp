/*
 * Fetches one http or https URL through libcurl into a temporary file beside the target and
 * renames it into place once the whole body has arrived. A Sink on the stack is shared by three
 * callbacks that run inside curl_easy_perform: one stops the transfer on time, one bounds the
 * headers, one writes the body. Each aborts by its return value and first notes the cause in the
 * Sink, because libcurl's own code does not tell a limit from a full disk. The notes and that code
 * are then turned into the HRESULT and the caller's FetchEnd.
 */
#include "launcher/url_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "launcher/curl_global.h"
#include "launcher/download_paths.h"
#include "launcher/paths.h"

namespace vornw::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// Valid only while curl_easy_perform runs: it borrows the descriptor and the settings and owns
// neither.
struct Sink {
  int fd = -1;
  // Set for a local write error only; a bound that was passed sets end.by_limit instead, and the
  // two lead to different results.
  bool failed = false;
  const SystemDownloadSettings* settings = nullptr;
  FetchBounds bounds;
  // Set once before the transfer and not moved by a redirect, so the whole chain shares it.
  Clock::time_point header_deadline;
  Clock::time_point last_bytes = Clock::now();
  bool body_started = false;
  std::size_t header_lines = 0;  // of the current answer
  std::uint64_t written = 0;
  FetchEnd end;
};

// Ends a transfer whose body has brought no byte for the stall time (libcurl's
// own low-speed check averages over seconds gone by), whose headers are late,
// or that is past its bound.
int on_progress(void* pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& sink = *static_cast<Sink*>(pointer);
  const auto now = Clock::now();
  // Before the first body byte only the header deadline counts, afterwards only the stall time;
  // the overall deadline counts in both phases.
  if ((!sink.body_started && now >= sink.header_deadline) || sink.bounds.past_deadline(now) ||
      (sink.body_started && now - sink.last_bytes >= sink.settings->stall_time)) {
    sink.end.by_limit = true;
    // Any value but 0 makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* pointer) {
  auto& sink = *static_cast<Sink*>(pointer);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (blank) {
    sink.header_lines = 0;  // the next answer of the chain counts anew
    return n;
  }
  // The length is tested first, so an overlong line is refused without being counted. With
  // max_lines at 200 the 201st line of one answer ends the transfer; the status line counts too.
  if (n > sink.settings->max_line || ++sink.header_lines > sink.settings->max_lines) {
    sink.end.by_limit = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* pointer) {
  auto& sink = *static_cast<Sink*>(pointer);
  const std::size_t n = size * count;
  sink.last_bytes = Clock::now();
  sink.body_started = true;
  // Tested before the write, so a block that would pass the bound leaves no byte in the file. This
  // also covers answers that declare no length.
  if (sink.bounds.too_large(sink.written + n)) {
    sink.end.by_limit = true;
    return 0;
  }
  std::size_t done = 0;
  // write may take only part of the block: of 16384 bytes it may store 4096, and the next round
  // goes on from there.
  while (done < n) {
    ssize_t w = ::write(sink.fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC is reported for it.
      sink.end.write_errno = w < 0 ? errno : ENOSPC;
      sink.failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink.written += n;
  return n;
}

HRESULT result_of(CURLcode code, long status) {
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_COULDNT_RESOLVE_HOST:
      return INET_E_RESOURCE_NOT_FOUND;
    case CURLE_COULDNT_CONNECT:
      return INET_E_CANNOT_CONNECT;
    case CURLE_HTTP_RETURNED_ERROR:
      // The status matters only here, since CURLOPT_FAILONERROR turns answers from 400 up into
      // this code.
      return status == 404 ? INET_E_OBJECT_NOT_FOUND : INET_E_DOWNLOAD_FAILURE;
    default:
      return INET_E_DOWNLOAD_FAILURE;
  }
}

}  // namespace

HRESULT URLDownloadToFileA(void*, const char* url, const char* path, std::uint32_t, void*,
                           const SystemDownloadSettings& limits, const FetchBounds& bounds, FetchEnd* end) {
  // Cleared before the first return, so that a caller never reads the values of an earlier
  // download.
  if (end != nullptr) *end = {};
  if (url == nullptr || path == nullptr || *url == '\0' || *path == '\0') return E_INVALIDARG;
  if (!EnsureCurlGlobal()) return E_FAIL;
  const std::string target = EncodeUrlForTransfer(SlashUrl(url));

  // The body goes to a temporary file beside the target and takes its place
  // only when it arrived whole.
  const auto native = NativePath(path);
  // The folder is made as the HTTP downloader makes it.
  if (const _tstringA folder = FolderOfPath(path); !folder.empty() && !CreateFolderTree(folder)) {
    if (end != nullptr) end->write_errno = errno;
    return E_FAIL;
  }
  // The same folder means the same file system, which rename needs to replace the target in one
  // step. mkostemp writes the chosen letters over the X's, so `temp` holds the real name from then
  // on.
  std::string temp = native.string() + ".part-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (end != nullptr) end->write_errno = errno;
    return E_FAIL;
  }
  ::fchmod(fd, 0644);

  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return E_FAIL;
  }
  Sink sink;
  sink.fd = fd;
  sink.settings = &limits;
  sink.bounds = bounds;
  sink.header_deadline = Clock::now() + limits.header_timeout;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  UseCloseOnExecSockets(easy);
  // Keeps libcurl from using signals for its time-outs; they would act on the whole process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  // Without this libcurl never calls on_progress, and the header, stall and deadline checks would
  // not run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, limits.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed.bytes_per_second));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed.window.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
  // Refuses a declared length above the bound before any body arrives.
  if (bounds.max_bytes != 0) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.max_bytes));
  if (bounds.deadline != FetchBounds::Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bounds.deadline - Clock::now()).count();
    // libcurl reads 0 as no time-out at all, so a deadline already past, say -50 ms left, becomes
    // 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left)));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);

  // These are libcurl's own limits, which end the transfer without any callback having set the
  // flag.
  if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_FILESIZE_EXCEEDED || code == CURLE_TOO_MANY_REDIRECTS) {
    sink.end.by_limit = true;
  }
  if (end != nullptr) *end = sink.end;
  // A failed local write reaches libcurl as a mere write error, which result_of would call a
  // download failure; the flag puts E_FAIL first.
  HRESULT result = sink.failed ? E_FAIL : result_of(code, status);
  // close can report a write error that came late, so it must succeed before the rename.
  if (::close(fd) != 0 && result == S_OK) result = E_FAIL;
  if (result == S_OK) {
    ClearReadOnly(path);
    if (::rename(temp.c_str(), native.c_str()) != 0) result = E_FAIL;
  }
  if (result != S_OK) ::unlink(temp.c_str());
  return result;
}

}  // namespace vornw::launcher
