/*
 * Delivers the login background as a data URL, from the local cache while it is fresh and
 * otherwise by download. A download first fetches a small configuration that names the image, then
 * the image itself, which is stored before it is returned. When the download fails, an expired
 * cache entry is still used. Resolving takes no lock of its own, so it has to run as a job of the
 * lock at the end, which lets one job through at a time and keeps the others in arrival order.
 */
#include "shell/background_cache/login_background.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/http_status.h"
#include "base/utf.h"
#include "shell/background_cache/background_cache.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/legacy_sdk/http_client.h"
#include "shell/legacy_sdk/sdk_sign.h"
#include "shell/legacy_sdk/web_address.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "data:<type>;base64," and the bytes in Base64, encoded in place after the
// prefix (the image is large: one buffer, no copy of the encoded text).
std::string data_url(std::string_view content_type, std::string_view bytes) {
  const std::string prefix = "data:" + std::string(content_type) + ";base64,";
  // Base64 needs four characters for every started group of three bytes: 6 bytes give 8
  // characters, 7 bytes give 12.
  std::string out(prefix.size() + 4 * ((bytes.size() + 2) / 3), '\0');
  std::copy(prefix.begin(), prefix.end(), out.begin());
  // The encoder also writes a zero byte after the text. It lands on the string's own terminator,
  // where a zero may be written, so the buffer needs no extra room. The length fits an int because
  // images are capped at 20 MB.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix.size()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(prefix.size() + static_cast<std::size_t>(n));
  return out;
}

std::string status_text(long status) { return fmt::format("{} {}", status, http_reason_phrase(status)); }

std::string too_large_text() { return fmt::format("登录背景图片超过 {} MB 限制。", kBackgroundImageMaxBytes / (1024 * 1024)); }

LoginBackgroundResult result_of(const fs::path& dir, const BackgroundCacheEntry& entry, std::string source) {
  // The last field is the expiry time, for example 1700000000 + 7200 = 1700007200. The stored time
  // comes from a file and may be any number, so a sum that would wrap around is held at the
  // largest value instead.
  const std::uint64_t at = entry.metadata.cached_at_unix_secs;
  return {data_url(entry.metadata.content_type, entry.bytes),
          entry.metadata.source_url,
          std::move(source),
          sanitize_utf8((dir / entry.metadata.file_name).string()),
          at,
          at > std::numeric_limits<std::uint64_t>::max() - kBackgroundCacheTtlSecs ? std::numeric_limits<std::uint64_t>::max()
                                                                               : at + kBackgroundCacheTtlSecs};
}

// Any source other than "cache" is logged as a fresh download, so the expired fallback does not
// come through here and writes its own warning.
void log_served(const LoginBackgroundResult& r, std::uint64_t age, std::size_t size) {
  write_log(DiagnosticLogLevel::Info, "login.background.cache",
            r.source == "cache" ? "登录背景命中本地缓存，跳过网络下载。" : "登录背景已下载并写入本地缓存。",
            json{{"source", r.source},
                 {"source_url", r.source_url},
                 {"cache_path", r.cache_path},
                 {"cache_age_sec", age},
                 {"cache_ttl_sec", kBackgroundCacheTtlSecs},
                 {"size_bytes", size}});
}

struct Download {
  std::string source_url;
  std::string content_type;
  std::string bytes;
};

Status allowed(const WebAddress& address, std::string_view label) {
  return background_url_allowed(address.scheme(), address.host(), label);
}

// Makes two requests with one client. The configuration address, the image address and the address
// reached after redirects each have to pass the same HTTPS rule, and every failure returns its own
// text for the log.
Result<Download> download(const LoginBackgroundSettings& settings, const std::string& config_url) {
  auto config_address = WebAddress::parse(config_url);
  if (!config_address) return fail("登录背景配置地址无效: " + config_address.error());
  if (auto ok = allowed(*config_address, "登录背景配置"); !ok) return fail(ok.error());
  auto client = HttpClient::build({.connect_timeout = settings.connect_timeout, .total_timeout = settings.total_timeout});
  if (!client) return fail("创建登录背景下载客户端失败: " + client.error());

  auto config = client->send({.url = config_address->full_text(),
                              .headers = {"Cache-Control: no-cache"},
                              .max_body = kBackgroundImageMaxBytes});
  if (!config) return fail("下载登录背景配置失败: " + config.error());
  // The status is judged before the body, so an error page is reported by its code and not as a
  // parse failure. Codes outside 400 to 599 go on to the body checks.
  if (config->status >= 400 && config->status <= 599) return fail("登录背景配置响应失败: " + status_text(config->status));
  if (config->read_error) return fail("解析登录背景配置失败: " + *config->read_error);
  if (config->body_too_large) return fail("解析登录背景配置失败: 响应超过大小限制");
  auto remote = read_remote_background_config(config->body);
  if (!remote) return fail("解析登录背景配置失败: " + remote.error());
  const std::string trimmed(trim_unicode(remote->backgroundUrl));
  if (trimmed.empty()) return fail("登录背景配置缺少 backgroundUrl。");
  // A complete address is taken as it is. If it does not parse alone, as with a relative
  // "img/a.png", it is resolved against the configuration's address.
  auto image_address = WebAddress::parse(trimmed);
  if (!image_address) image_address = config_address->resolve(trimmed);
  if (!image_address) return fail("解析登录背景图片地址失败: " + image_address.error());
  if (auto ok = allowed(*image_address, "登录背景图片"); !ok) return fail(ok.error());

  const std::string source_url = image_address->full_text();
  auto image = client->send({.url = source_url, .max_body = kBackgroundImageMaxBytes});
  if (!image) return fail("下载登录背景图片失败: " + image.error());
  if (image->status >= 400 && image->status <= 599) return fail("登录背景图片响应失败: " + status_text(image->status));
  auto final_address = WebAddress::parse(image->final_url);
  if (!final_address) return fail("登录背景图片重定向必须使用 HTTPS。");
  if (auto ok = allowed(*final_address, "登录背景图片重定向"); !ok) return fail(ok.error());
  // The declared length only serves to refuse early: 20971521 is refused, 20971520 passes. A value
  // that is not a plain number or does not fit 64 bits is ignored, and the check on the received
  // body below decides.
  if (image->content_length) {
    std::uint64_t declared = 0;
    const std::string& text = *image->content_length;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec == std::errc() && ptr == text.data() + text.size() && declared > kBackgroundImageMaxBytes)
      return fail(too_large_text());
  }
  auto type = image->content_type ? normalize_background_content_type(*image->content_type) : std::nullopt;
  if (!type) return fail("登录背景响应不是支持的图片格式。");
  if (image->read_error) return fail("读取登录背景图片失败: " + *image->read_error);
  if (image->body_too_large) return fail(too_large_text());
  if (image->body.empty()) return fail("登录背景图片内容为空。");
  // The address kept is the one asked for, not the one reached after redirects.
  return Download{source_url, *type, std::move(image->body)};
}

// The mutex guards the flag and the queue and is held only while they change. The flag stays true
// for the whole run of a job, even when the job moves to another thread, which a std::mutex alone
// could not do.
struct BackgroundLock {
  std::mutex mutex;
  bool held = false;
  std::deque<std::function<void()>> waiting;
};
BackgroundLock& background_lock() {
  static BackgroundLock lock;
  return lock;
}

// When a job is waiting, the flag stays true and the lock passes straight to that job, so a
// newcomer cannot slip in between.
void release_background_lock() {
  auto& lock = background_lock();
  std::function<void()> next;
  {
    std::lock_guard guard(lock.mutex);
    if (lock.waiting.empty()) {
      lock.held = false;
      return;
    }
    next = std::move(lock.waiting.front());
    lock.waiting.pop_front();
  }
  // Runs outside the mutex, because the job may release the lock on this same thread and would
  // then block on a mutex it already holds.
  next();
}

}  // namespace

Status background_url_allowed(const std::string& scheme, const std::string& host, std::string_view label) {
  if (scheme == "https" && !host.empty()) return {};
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) return {};
  return fail(std::string(label) + "必须使用 HTTPS。");
}

Result<LoginBackgroundResult> resolve_login_background(const LoginBackgroundSettings& settings,
                                                       const std::string& config_url) {
  auto cache = cache_dir();
  if (!cache) return fail(cache.error());
  const fs::path dir = *cache / "background";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建登录背景缓存目录失败 {}: {}", dir.string(), ec.message()));
  const std::uint64_t now_secs = unix_seconds();
  auto read = read_background_cache(dir);
  // An unreadable or damaged cache is treated like an empty one and leads to a download; its error
  // text is dropped.
  std::optional<BackgroundCacheEntry> entry = read ? std::move(*read) : std::nullopt;
  std::uint64_t age = 0;
  if (entry) {
    const std::uint64_t at = entry->metadata.cached_at_unix_secs;
    // If the clock was set back, the stored time can lie in the future. The unsigned subtraction
    // would then wrap to a huge age, so such an entry counts as brand new.
    age = now_secs > at ? now_secs - at : 0;
    // An age of exactly 7200 seconds is still fresh; 7201 leads to a download.
    if (age <= kBackgroundCacheTtlSecs) {
      auto result = result_of(dir, *entry, "cache");
      log_served(result, age, entry->bytes.size());
      return result;
    }
  }
  auto fetched = download(settings, config_url);
  if (!fetched) {
    // The old image is better than none, so the call succeeds with its own source name. The expiry
    // time in the result is already past, which tells the caller that it is stale.
    if (entry) {
      write_log(DiagnosticLogLevel::Warning, "login.background.cache", "登录背景刷新失败，继续使用本地过期缓存。",
                json{{"error", fetched.error()},
                     {"source_url", entry->metadata.source_url},
                     {"cache_age_sec", age},
                     {"cache_ttl_sec", kBackgroundCacheTtlSecs}});
      return result_of(dir, *entry, "stale-cache");
    }
    write_log(DiagnosticLogLevel::Warning, "login.background.cache", "登录背景下载失败且没有本地缓存，将使用内置默认图。",
              json{{"error", fetched.error()}});
    return fail(fetched.error());
  }
  // The time recorded is the one taken before the download began. The fallback above covers
  // download failures only; a failed write is returned as an error.
  auto stored = write_background_cache(dir, fetched->source_url, fetched->content_type, std::move(fetched->bytes), now_secs);
  if (!stored) return fail(stored.error());
  auto result = result_of(dir, *stored, "remote");
  log_served(result, 0, stored->bytes.size());
  return result;
}

// Runs the job on the calling thread if the lock is free; otherwise queues it and returns at once.
// The job must call release exactly once, from whichever thread finishes the work: without it the
// queue stands still, and a second call could start the next job beside a running one.
void with_background_lock(std::function<void(std::function<void()> release)> job) {
  auto& lock = background_lock();
  auto run = [job = std::move(job)] { job(release_background_lock); };
  {
    std::lock_guard guard(lock.mutex);
    if (lock.held) {
      lock.waiting.push_back(std::move(run));
      return;
    }
    // Set before the mutex is let go, so that a call arriving now joins the queue. The job itself
    // starts after the block, when the mutex is free again.
    lock.held = true;
  }
  run();
}

}  // namespace vornw::shell
