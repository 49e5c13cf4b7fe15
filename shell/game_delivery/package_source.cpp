/*
 * Decides which package a task downloads and from which URL. resolve_package_source tries the
 * stages in turn: the task's own URL, the index on the CDN, dated names, then the default package,
 * and the first to give a source ends the search. An empty optional passes control to the next
 * stage, while an error ends the resolution. Cancelling travels through a thread-local pointer
 * instead of a parameter, and some helpers report it as a plain miss, so the resolver reads the
 * flag again before it trusts their answer.
 */
#include "shell/game_delivery/package_source.h"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#include "base/utf.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/curl_tool.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/file_logger/file_logger.h"

namespace vornw::shell {

namespace {

// The cancel flag of the resolution running on this thread (none on probe
// threads, which end with their batch): checked between requests.
thread_local const CancelFlag* resolution_flag = nullptr;

// Tests three things in turn: a resolution is running on this thread, its flag holds something,
// and the flag is set. A default-constructed CancelFlag therefore counts as not cancelled.
bool resolution_cancelled() { return resolution_flag && *resolution_flag && (*resolution_flag)->load(); }

using Json = nlohmann::json;
using Level = DiagnosticLogLevel;
using SteadyClock = std::chrono::steady_clock;

constexpr int kScanDays = 30;
// Also the number of probe threads a batch starts, each of which starts a further one for HTTPS.
constexpr std::size_t kBatchSize = 16;
constexpr std::uint64_t kScanProbeSecs = 2;
// Tried in this order: the second file is asked for only when no domain gave a valid name from the
// first.
const char* const kIndexFiles[] = {"82_clientfile_md5.ini", "82_clientfile.ini"};

Json domains_json(const CdnSettings& cdn) { return Json(cdn.domains); }

void log(Level level, std::string_view category, std::string_view message, Json details) {
  write_log(level, category, message, std::move(details));
}

// The result has at least one element, so callers may use front() and back() unchecked: "" gives
// one empty line, and "a\r\nb\n" gives "a", "b" and "". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// 1 March 2024 becomes "2024-03-01" for the log or "20240301" for a package name; the zero padding
// keeps the compact form at eight digits.
std::string date_text(std::chrono::sys_days day, bool dashes) {
  const std::chrono::year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  return dashes ? fmt::format("{:04}-{:02}-{:02}", y, m, d) : fmt::format("{:04}{:02}{:02}", y, m, d);
}

// floor rounds towards the past, so any time before the epoch has a negative day count and is
// replaced by 1970-01-01.
std::chrono::sys_days today_of(SystemTime time) {
  auto day = std::chrono::floor<std::chrono::days>(time);
  if (day.time_since_epoch().count() < 0) return std::chrono::sys_days{};
  return std::chrono::sys_days{day.time_since_epoch()};
}

struct ProbeOutcome {
  Result<CurlHeadProbe> probe = fail(std::string());
};

// The probe's fields of a log record; all null but `error` (and `exists`,
// given) when the probe could not run.
void add_probe_details(Json& details, const Result<CurlHeadProbe>& probe, Json exists_without_probe) {
  if (probe) {
    details["exists"] = probe->exists;
    details["total_bytes"] = json_or_null(probe->total_bytes);
    details["http_status"] = json_or_null(probe->http_status);
    details["curl_exit_code"] = json_or_null(probe->curl_exit_code);
    details["error"] = json_or_null(probe->error);
    return;
  }
  // A probe that could not run still fills the same keys, so the records keep one shape. The
  // caller chooses the value of "exists": null for CDN probes, true for a custom URL.
  details["exists"] = std::move(exists_without_probe);
  details["total_bytes"] = nullptr;
  details["http_status"] = nullptr;
  details["curl_exit_code"] = nullptr;
  details["error"] = probe.error();
}

void log_cdn_probe(std::string_view task_id, std::string_view file_name, std::string_view protocol,
                   const std::string& url, const Result<CurlHeadProbe>& probe) {
  Json details{{"task_id", task_id}, {"file_name", file_name}, {"protocol", protocol}, {"url", url}};
  add_probe_details(details, probe, nullptr);
  // A probe that ran but found no file is logged as a warning, just like one that could not run.
  const bool exists = probe && probe->exists;
  log(exists ? Level::Info : Level::Warning, "delivery.package.cdn_probe", "已完成一条安装包 CDN 探测。",
      std::move(details));
}

// The custom URL of a source policy; none when the policy is no HTTP(S) URL.
// Error: the text for a URL that names no package file.
Result<std::optional<PackageSource>> custom_url_source(const CdnSettings& cdn, std::string_view task_id,
                                                       const std::string& policy) {
  const std::string trimmed(trim_unicode(policy));
  std::string_view u = trimmed;
  if (u.starts_with("url:")) u.remove_prefix(4);
  if (!u.starts_with("http://") && !u.starts_with("https://")) {
    log(Level::Warning, "delivery.package.custom_url_invalid",
        "任务指定的下载源不是有效的 HTTP(S) 安装包地址，将继续解析默认下载源。",
        Json{{"task_id", task_id}, {"source_policy", trimmed}});
    // Empty, not an error: the resolver goes on to the index. A real URL with a wrong file name
    // does stop the resolution, in the check below, before any request is sent.
    return std::optional<PackageSource>{};
  }
  const std::string file_name = url_file_name(u);
  if (!is_package_file_name(file_name)) return fail(std::string(kCustomUrlNameText));
  const std::string url = sign_download_url(cdn, u);
  auto probe = curl_head_size(url, 10);
  Json details{{"task_id", task_id}, {"file_name", file_name}, {"url", url}};
  PackageSource source{file_name, url, "custom_url", std::nullopt, std::nullopt};
  // An unverifiable custom URL is used unchanged: it counts as existing.
  add_probe_details(details, probe, true);
  Level level = Level::Info;
  // The probe only adds the size and sets the log level. Even a URL reported as not existing is
  // returned, so a custom URL is not replaced by a CDN package.
  if (probe) {
    source.total_bytes = probe->total_bytes;
    if (!probe->exists) level = Level::Warning;
  }
  details["signed"] = find_redir_data(url);
  log(level, "delivery.package.custom_url", "使用任务指定的安装包下载地址。", std::move(details));
  return std::optional<PackageSource>(std::move(source));
}

// One candidate's probe on its own thread; a thread that fails counts as a miss.
std::optional<CdnProbeHit> probe_guarded(const CdnSettings& cdn, std::string task_id, std::string name, std::uint64_t limit) {
  try {
    return probe_cdn_hosts(cdn, task_id, name, limit, false);
  } catch (...) {
    return std::nullopt;
  }
}

// Probes the dated names batch by batch and stops at the first batch with a hit, so older dates
// cost nothing once a newer package is found. Empty means a miss or a cancel; the caller must read
// the flag to tell them apart.
std::optional<PackageSource> date_scan(const CdnSettings& cdn, std::string_view task_id) {
  log(Level::Info, "delivery.package.date_scan_start", "clientfile 未命中，开始按最近日期扫描安装包。",
      Json{{"task_id", task_id}, {"scan_days", kScanDays}, {"batch_size", kBatchSize},
           {"probe_timeout_secs", kScanProbeSecs}});
  const SystemTime clock = now();
  const auto today = today_of(clock);
  const auto candidates = dated_package_candidates(clock);
  // Rounds up: 186 candidates give (186 + 15) / 16 = 12 batches, the last holding the 10 names
  // from index 176 on.
  const std::size_t batch_count = (candidates.size() + kBatchSize - 1) / kBatchSize;
  log(Level::Info, "delivery.package.date_scan_plan", "已生成日期扫描候选包列表。",
      Json{{"task_id", task_id},
           {"anchor_date", date_text(today, true)},
           {"start_date", date_text(today - std::chrono::days(kScanDays), true)},
           {"end_date", date_text(today, true)},
           {"candidate_count", candidates.size()},
           {"batch_count", batch_count}});
  for (std::size_t batch = 0; batch < batch_count; ++batch) {
    // The probe threads have no flag of their own, so this is where a cancel takes effect: a batch
    // already started runs to its end first.
    if (resolution_cancelled()) return std::nullopt;
    const std::size_t first = batch * kBatchSize;
    const std::size_t last = std::min(candidates.size(), first + kBatchSize);
    log(Level::Info, "delivery.package.date_scan_batch", "开始探测日期扫描候选批次。",
        Json{{"task_id", task_id}, {"batch_index", batch + 1}, {"batch_count", batch_count},
             {"candidate_count", last - first}, {"first_candidate", candidates[first]},
             {"last_candidate", candidates[last - 1]}});
    std::vector<std::future<std::optional<CdnProbeHit>>> probes;
    for (std::size_t i = first; i < last; ++i) {
      try {
        // The launch policy is needed: with the default one the probe could be deferred and run
        // one after another inside get(). cdn goes by reference, which holds because the futures
        // are waited for before this function returns.
        probes.push_back(std::async(std::launch::async, probe_guarded, std::cref(cdn), std::string(task_id), candidates[i],
                                    kScanProbeSecs));
      } catch (...) {
        // No thread: the candidate is probed here instead.
        std::promise<std::optional<CdnProbeHit>> inline_result;
        // Runs on the resolving thread, where the flag is set, so unlike the threaded probes this
        // one can stop between domains. The ready future keeps probes in step with the candidate
        // indexes.
        inline_result.set_value(probe_guarded(cdn, std::string(task_id), candidates[i], kScanProbeSecs));
        probes.push_back(inline_result.get_future());
      }
    }
    std::vector<std::optional<CdnProbeHit>> hits;
    for (auto& probe : probes) hits.push_back(probe.get());  // every thread has ended before any is read
    // Goes by position, not by who answered first: within a batch the newest date wins, and on one
    // date the highest final digit. hits[i] belongs to candidates[first + i], so in the second
    // batch i = 3 is candidate 19.
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (!hits[i]) continue;
      const std::string& name = candidates[first + i];
      log(Level::Info, "delivery.package.date_scan_hit", "日期扫描命中安装包。",
          Json{{"task_id", task_id}, {"file_name", name}, {"url", hits[i]->url},
               {"total_bytes", json_or_null(hits[i]->total_bytes)}, {"batch_index", batch + 1}});
      return PackageSource{name, hits[i]->url, "date_scan", hits[i]->total_bytes, std::nullopt};
    }
  }
  log(Level::Warning, "delivery.package.date_scan_miss", "日期扫描未探测到可用安装包。",
      Json{{"task_id", task_id}, {"candidate_count", candidates.size()}, {"batch_count", batch_count}});
  return std::nullopt;
}

}  // namespace

std::string url_file_name(std::string_view url) {
  // The query is cut before the slash is searched, since a query may hold slashes itself. Without
  // a "?" find gives npos and substr keeps the whole URL.
  std::string_view before_query = url.substr(0, url.find('?'));
  const std::size_t slash = before_query.rfind('/');
  return std::string(slash == std::string_view::npos ? before_query : before_query.substr(slash + 1));
}

IndexLine parse_index_body(std::string_view body) {
  IndexLine line;
  // Trimming the whole body first drops leading blank lines, so the first line is the first one
  // with text. Later lines are ignored, even when they hold a valid name.
  const std::string_view trimmed = trim_unicode(body);
  std::string_view first = trim_unicode(split_lines(trimmed).front());
  const std::size_t bar = first.find('|');
  // Without a bar, npos makes substr take the whole line as the name. "|" followed by 32
  // characters gives an MD5 and no name, which the caller treats as a miss.
  const std::string_view name = trim_unicode(first.substr(0, bar));
  if (!name.empty()) line.file_name = std::string(name);
  if (bar != std::string_view::npos) {
    std::string_view rest = first.substr(bar + 1);
    const std::string_view md5 = trim_unicode(rest.substr(0, rest.find('|')));
    // Only the length is tested, not that the characters are hexadecimal. A field of 31 or 33
    // characters is dropped while the name is kept, so the package can still be used without an
    // MD5.
    if (code_point_count(md5) == 32) line.md5 = std::string(md5);
  }
  return line;
}

IndexReply split_index_output(std::string_view output) {
  IndexReply reply;
  // The lines below are views into this string, so it has to live until the body has been joined.
  const std::string text = sanitize_utf8(output);
  auto lines = split_lines(text);
  const std::string_view last = trim_unicode(lines.back());
  // "name|md5\n200" gives status 200 and the body "name|md5". Any other last line stays part of
  // the body and leaves the status empty. Three digits also keep stoi from throwing.
  if (last.size() == 3 && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    reply.http_status = std::stoi(std::string(last));
    lines.pop_back();
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // If the status was the only line, lines is empty by now and the body is an empty string.
  reply.body = std::string(trim_unicode(joined));
  return reply;
}

std::vector<std::string> dated_package_candidates(SystemTime time) {
  const auto today = today_of(time);
  std::vector<std::string> names;
  // The bound is inclusive, so today and the 30 days before it give 31 dates of 6 names each.
  // date_scan relies on this order to prefer newer packages.
  for (int back = 0; back <= kScanDays; ++back) {
    const std::string date = date_text(today - std::chrono::days(back), false);
    for (int n = 5; n >= 0; --n) names.push_back(fmt::format("Ardenthero_v{}{}.zip", date, n));
  }
  return names;
}

// Asks each domain for each index file, HTTPS before HTTP, until a reply holds a valid package
// name. An empty optional means that no request gave one; an error means that curl was not found
// or the task was cancelled, and later stages must not run.
Result<std::optional<ClientfileEntry>> fetch_clientfile_index(const CdnSettings& cdn, std::string_view task_id) {
  const auto& domains = cdn.domains;
  int attempts = 0;
  for (const char* index_file : kIndexFiles) {
    // Starts empty for each index file: a repeated domain is skipped within one file but asked
    // again for the next.
    std::vector<std::string> tried;
    for (const auto& domain : domains) {
      if (std::find(tried.begin(), tried.end(), domain) != tried.end()) continue;
      tried.push_back(domain);
      for (const char* scheme : {"https", "http"}) {
        if (resolution_cancelled()) return fail(std::string(kTaskCancelledText));
        ++attempts;
        const auto started = SteadyClock::now();
        auto command = find_curl_exe();
        // Without curl each later request would fail in the same way, so the stage ends here
        // instead of counting a miss.
        if (!command) return fail(command.error());
        // No separator is added after the domain, so a domain entry has to bring its own trailing
        // slash; the package URLs are built the same way.
        const std::string url = fmt::format("{}://{}vornnet/{}", scheme, domain, index_file);
        // --fail turns an HTTP error status into a non-zero exit code, so an error page is not
        // read as an index. The line break in --write-out puts the status on a line of its own,
        // where split_index_output looks for it, even if the body has no final line break.
        command->args = {"-L", "--fail", "--silent", "--show-error", "--connect-timeout", "3",
                         "--max-time", "8", "--write-out", "\n%{http_code}", url};
        // Longer than curl's own limit of 8 seconds, so curl normally ends by itself and can
        // report its error; this bound is for a process that hangs.
        auto ran = platform::run_process(*command, std::chrono::seconds(20));
        std::optional<int> exit_code;
        std::optional<int> http_status;
        std::string body;
        std::optional<std::string> error;
        if (ran) {
          exit_code = ran->exit_code;
          IndexReply reply = split_index_output(ran->out);
          http_status = reply.http_status;
          body = std::move(reply.body);
          error = curl_error_text(ran->err);
        } else {
          error = ran.error();
        }
        // Also runs when curl failed: an empty body parses to no name and no MD5, and the request
        // is logged with the same fields.
        const IndexLine parsed = parse_index_body(body);
        const bool valid = parsed.file_name && is_package_file_name(*parsed.file_name);
        // All three are needed: a transfer that broke off can leave a valid first line in the
        // body, and a successful reply can be some other page.
        const bool hit = ran && exit_code == 0 && valid;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
        log(hit ? Level::Info : Level::Warning, "delivery.package.clientfile_request", "已完成安装包索引请求。",
            Json{{"task_id", task_id}, {"attempt", attempts}, {"index_file", index_file}, {"domain", domain},
                 {"protocol", scheme}, {"url", url}, {"curl_exit_code", json_or_null(exit_code)},
                 {"http_status", json_or_null(http_status)}, {"body_length", body.size()},
                 {"parsed_file_name", json_or_null(parsed.file_name)}, {"parsed_md5", json_or_null(parsed.md5)},
                 {"valid_file_name", valid}, {"error", json_or_null(error)}, {"elapsed_ms", elapsed}});
        if (hit) {
          log(Level::Info, "delivery.package.clientfile_hit", "安装包索引命中，使用服务端发布的包名和 MD5。",
              Json{{"task_id", task_id}, {"index_file", index_file}, {"url", url},
                   {"file_name", *parsed.file_name}, {"md5", json_or_null(parsed.md5)}});
          return ClientfileEntry{*parsed.file_name, parsed.md5};
        }
      }
    }
  }
  log(Level::Warning, "delivery.package.clientfile_miss", "所有安装包索引请求均未命中有效包名。",
      Json{{"task_id", task_id}, {"attempts", attempts},
           {"index_files", Json::array({"_clientfile_md5.ini", "_clientfile.ini"})}, {"domains", domains_json(cdn)}});
  return std::optional<ClientfileEntry>{};
}

// Returns the first domain with an answer, so the order of cdn.domains is the order of preference.
// Empty means that none has the file or that the flag was set on this thread.
std::optional<CdnProbeHit> probe_cdn_hosts(const CdnSettings& cdn, std::string_view task_id, std::string_view file_name,
                                           std::uint64_t timeout_secs, bool log_each_probe) {
  const auto& domains = cdn.domains;
  if (log_each_probe) {
    log(Level::Info, "delivery.package.cdn_probe_start", "开始探测安装包 CDN 地址。",
        Json{{"task_id", task_id}, {"file_name", file_name}, {"timeout_secs", timeout_secs},
             {"domains", domains_json(cdn)}, {"protocols", Json::array({"https", "http"})}});
  }
  for (const auto& domain : domains) {
    if (resolution_cancelled()) return std::nullopt;
    // Both URLs are complete before the thread starts, because its lambda holds them by reference;
    // the future is declared after them and so is finished first.
    const std::string https_url = sign_download_url(cdn, fmt::format("https://{}{}", domain, file_name));
    const std::string http_url = sign_download_url(cdn, fmt::format("http://{}{}", domain, file_name));
    Result<CurlHeadProbe> https_probe = fail(std::string("CDN HTTPS 探测线程异常退出。"));
    try {
      // HTTPS runs on a second thread while HTTP runs on this one, so a domain costs about the
      // slower of the two probes, not their sum.
      auto https_future = std::async(std::launch::async, [&] { return curl_head_size(https_url, timeout_secs); });
      Result<CurlHeadProbe> http_probe = curl_head_size(http_url, timeout_secs);
      try {
        https_probe = https_future.get();
      } catch (...) {
        // An exception on the HTTPS thread comes out of get(). It is made a failed probe, so a
        // good HTTP answer from the same domain still counts.
        https_probe = fail(std::string("CDN HTTPS 探测线程异常退出。"));
      }
      if (log_each_probe) {
        log_cdn_probe(task_id, file_name, "https", https_url, https_probe);
        log_cdn_probe(task_id, file_name, "http", http_url, http_probe);
      }
      const Result<CurlHeadProbe>* chosen = nullptr;
      const std::string* chosen_url = nullptr;
      std::string_view protocol;
      // HTTPS is preferred whenever it exists, even if HTTP answered sooner.
      if (https_probe && https_probe->exists) {
        chosen = &https_probe, chosen_url = &https_url, protocol = "https";
      } else if (http_probe && http_probe->exists) {
        chosen = &http_probe, chosen_url = &http_url, protocol = "http";
      }
      if (!chosen) continue;
      // Not tied to log_each_probe: a hit during the quiet date scan is logged here as well.
      log(Level::Info, "delivery.package.cdn_selected",
          protocol == "https" ? "CDN HTTPS 探测命中，选为安装包下载地址。" : "CDN HTTP 探测命中，选为安装包下载地址。",
          Json{{"task_id", task_id}, {"file_name", file_name}, {"domain", domain}, {"protocol", protocol},
               {"url", *chosen_url}, {"total_bytes", json_or_null((*chosen)->total_bytes)},
               {"http_status", json_or_null((*chosen)->http_status)}, {"signed", find_redir_data(*chosen_url)}});
      return CdnProbeHit{*chosen_url, (*chosen)->total_bytes};
    } catch (const std::system_error&) {
      // No thread for the HTTPS probe: this entry counts as not answering.
      continue;
    }
  }
  if (log_each_probe) {
    log(Level::Warning, "delivery.package.cdn_probe_exhausted", "所有 CDN 地址均未探测到可用安装包。",
        Json{{"task_id", task_id}, {"file_name", file_name}, {"domains", domains_json(cdn)}});
  }
  return std::nullopt;
}

Result<std::optional<PackageSource>> scan_dated_packages(const CdnSettings& cdn, std::string_view task_id) {
  auto entry = fetch_clientfile_index(cdn, task_id);
  if (!entry) return fail(entry.error());
  const bool hit = entry->has_value();
  log(hit ? Level::Info : Level::Warning, "delivery.package.clientfile_result", "已完成安装包索引解析。",
      Json{{"task_id", task_id}, {"hit", hit}, {"file_name", hit ? Json((*entry)->file_name) : Json(nullptr)},
           {"md5_available", hit && (*entry)->md5.has_value()}});
  if (hit && is_package_file_name((*entry)->file_name)) {
    const auto& name = (*entry)->file_name;
    auto probe = probe_cdn_hosts(cdn, task_id, name, 5, true);
    PackageSource source{name, "", "clientfile", std::nullopt, (*entry)->md5};
    if (probe) {
      source.url = probe->url;
      source.total_bytes = probe->total_bytes;
    } else {
      // The name from the index is kept although no domain answered the probe, and the date scan
      // is not run. The size stays empty, and cdn.domains must not be empty for front().
      source.url = sign_download_url(cdn, fmt::format("https://{}{}", cdn.domains.front(), name));
    }
    log(probe ? Level::Info : Level::Warning, "delivery.package.clientfile_selected", "使用 clientfile 索引中的安装包。",
        Json{{"task_id", task_id}, {"file_name", name}, {"url", source.url}, {"md5", json_or_null(source.md5)},
             {"total_bytes", json_or_null(source.total_bytes)}, {"probe_fallback", !probe}});
    return std::optional<PackageSource>(std::move(source));
  }
  // Reached when the index gave no entry. An error from the index has already returned above, so a
  // cancelled task does not start a scan.
  return date_scan(cdn, task_id);
}

Result<PackageSource> resolve_package_source(const CdnSettings& cdn, std::string_view task_id,
                                             const std::optional<std::string>& source_policy,
                                             const CancelFlag& cancel_flag) {
  // Sets the thread's flag for this call and puts the former one back on every way out. Otherwise
  // the pointer would outlive the caller's flag, and a later lookup on the same thread would read
  // it.
  struct FlagScope {
    const CancelFlag* saved;
    explicit FlagScope(const CancelFlag* flag) : saved(std::exchange(resolution_flag, flag)) {}
    ~FlagScope() { resolution_flag = saved; }
  } scope(&cancel_flag);
  const auto cancelled = [] { return fail(std::string(kTaskCancelledText)); };
  if (source_policy && !trim_unicode(*source_policy).empty()) {
    auto custom = custom_url_source(cdn, task_id, *source_policy);
    if (!custom) return fail(custom.error());
    if (*custom) return std::move(**custom);
  }
  auto scanned = scan_dated_packages(cdn, task_id);
  if (!scanned) return fail(scanned.error());
  // Comes before the result is used: a cancel during the index's probe still yields a source with
  // an unprobed URL, and one during the scan looks like a miss.
  if (resolution_cancelled()) return cancelled();
  if (*scanned) return std::move(**scanned);
  auto hit = probe_cdn_hosts(cdn, task_id, kDefaultPackage, 8, true);
  if (resolution_cancelled()) return cancelled();
  if (hit) {
    log(Level::Info, "delivery.package.default_probe", "索引和日期扫描均未命中，默认安装包 CDN 探测成功。",
        Json{{"task_id", task_id}, {"file_name", kDefaultPackage}, {"url", hit->url},
             {"total_bytes", json_or_null(hit->total_bytes)}});
    return PackageSource{std::string(kDefaultPackage), hit->url, "default_probe", hit->total_bytes, std::nullopt};
  }
  // Nothing answered, yet a source is still returned, with the size and MD5 unknown; whether the
  // URL works shows only when it is downloaded.
  const std::string url = sign_download_url(cdn, fmt::format("https://{}{}", cdn.domains.front(), kDefaultPackage));
  log(Level::Warning, "delivery.package.default_fallback", "所有安装包索引和 CDN 探测均失败，使用默认签名地址继续下载。",
      Json{{"task_id", task_id}, {"file_name", kDefaultPackage}, {"url", url},
           {"reason", "clientfile_unavailable_and_cdn_probe_failed"}, {"signed", find_redir_data(url)}});
  return PackageSource{std::string(kDefaultPackage), url, "default_fallback", std::nullopt, std::nullopt};
}

}  // namespace vornw::shell
