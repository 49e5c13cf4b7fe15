/*
 * Brings the older client back into the program folder: finds the installer's address, downloads
 * it with curl, checks its signature, runs it silently and starts the installed launcher. The
 * channel files are held in memory and in a disk backup while the installer runs, and a backup
 * left by an interrupted run is put back at the start of the next one. legacy_restore_thread
 * drives the sequence, and the first failing step ends it. Progress goes to the host as events,
 * with a rate that climbs through the download to 86, from 88 to 98 for the installation and to
 * 100 at the end.
 */
#include "shell/legacy_launcher/legacy_restore.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/http_status.h"
#include "base/monotonic_clock.h"
#include "base/text_lines.h"
#include "base/utf.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "platform/sealed_program.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/curl_tool.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_launcher/startup_handoff.h"
#include "shell/legacy_launcher/switch_back.h"
#include "shell/records/record.h"
#include "shell/records/remote_config.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
namespace {

constexpr std::string_view kRestoreWaitText = "旧版拉力网恢复正在进行中，请稍候。";
// The channel files the installer must not change, in the order they are kept.
constexpr const char* kChannelFileNames[] = {"source.cfg", "linknode.cfg"};

// Only root enters it: the installer's verified copy and the channel backup.
fs::path restore_private_dir(const fs::path& folder) { return folder / "cache" / "legacy-restore"; }

// The private folder with its parents. Error: the system's error text.
Result<fs::path> make_restore_private_dir(const fs::path& folder) {
  // The error code keeps create_directories from throwing; the result of ensure_private_dir below
  // decides whether the folder is usable.
  std::error_code ec;
  fs::create_directories(folder / "cache", ec);
  const fs::path dir = restore_private_dir(folder);
  if (auto made = platform::ensure_private_dir(dir); !made) return fail(made.error());
  return dir;
}

void ensure_curl_global() {
  // A function-local static is initialized once even when several threads arrive together, so
  // libcurl's global setup runs a single time through this function.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Returning fewer bytes than were offered makes libcurl abort the transfer with a write error,
  // which fetch_config reports as a failed request. A body of exactly 4 MiB still passes; one more
  // byte ends it.
  if (body->size() + size * count > (std::size_t{4} << 20)) return 0;  // a configuration is small
  body->append(data, size * count);
  return size * count;
}

// GET of the shared configuration. Errors: "创建恢复配置请求失败: {}", "拉取恢复配置失败: {}".
Result<std::string> fetch_config(const LegacyRestoreSettings& s) {
  ensure_curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("创建恢复配置请求失败: curl_easy_init");
  std::string body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, s.config_url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters because the restore runs in a
  // process with other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves HTTPS: the configuration names the installer that runs as root.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.config_connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.config_total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  const CURLcode sent = curl_easy_perform(h);
  if (sent != CURLE_OK) return fail(fmt::format("拉取恢复配置失败: {}", curl_easy_strerror(sent)));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // libcurl counts an HTTP error response as a completed transfer, so the status has to be looked
  // at separately. Without this, an error page would go to the configuration parser and be
  // reported as a parse failure.
  if (code >= 400 && code <= 599)
    return fail(fmt::format("拉取恢复配置失败: HTTP {} {}", code, http_reason_phrase(static_cast<int>(code))));
  return body;
}

// Fetches, parses and validates in turn, with a separate error text for each step. The address is
// trimmed before validation, so blanks around it in the configuration do no harm.
Result<std::string> configured_installer_url(const LegacyRestoreSettings& s) {
  auto body = fetch_config(s);
  if (!body) return fail(body.error());
  auto config = read_restore_remote_config(*body);
  if (!config) return fail(fmt::format("解析恢复配置失败: {}", config.error()));
  if (!config->restoreInstallerUrl) return fail("共享配置中缺少 restoreInstallerUrl 字段。");
  return validate_restore_installer_url(trim_unicode(*config->restoreInstallerUrl));
}

// Sends one step's progress; a refused event is dropped.
void send_progress(LegacyLauncherHost& host, std::string_view status, std::string_view message, double rate,
                   std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
                   const fs::path& launcher, const fs::path& installer) {
  (void)emit(host.events(), events::legacy_launcher_restore,
             restore_progress(status, message, rate, downloaded, total, launcher, installer));
}

void log_info(std::string_view message, json details) {
  write_log(DiagnosticLogLevel::Info, kLegacyRestoreCategory, message, std::move(details));
}

// The running curl: the partial file's growth as progress every poll.
Result<int> watch_download(LegacyLauncherHost& host, const LegacyRestoreSettings& s, platform::ChildProcess& curl,
                           const fs::path& partial, std::optional<std::uint64_t> expected, const fs::path& launcher,
                           const fs::path& installer) {
  // The loop ends once curl has exited, and hands back its exit code for the caller to judge. A
  // zero wait only looks at the process, so the pause at the bottom sets the pace and an exit is
  // noticed about one poll late at most.
  const auto poll = s.download_poll;
  double simulated = 2;
  for (;;) {
    if (auto code = curl.wait_for(milliseconds(0))) return *code;
    // Until curl has created the partial file its size cannot be read, and that counts as zero
    // bytes instead of an error.
    const std::uint64_t size = read_file_size(partial).value_or(0);
    double rate = 0;
    // With a known length the rate is the downloaded share of 86, held between 2 and 86: 50 of 100
    // bytes give 43. An expected length of zero takes the other branch, which also avoids a
    // division by zero.
    if (expected && *expected != 0) {
      rate = std::clamp(static_cast<double>(size) / static_cast<double>(*expected) * 86.0, 2.0, 86.0);
    } else {
      // Without a length the rate only suggests movement. It rises by 1.4 per poll from 2, so the
      // first event shows 3.4, and it stops at 82 to leave a visible step to the 86 sent when the
      // download is complete.
      simulated = std::min(simulated + 1.4, 82.0);
      rate = simulated;
    }
    send_progress(host, LegacyRestoreProgress::kDownloading, kRestoreWaitText, rate, size, expected, launcher,
                          installer);
    std::this_thread::sleep_for(poll);
  }
}

// Downloads into the partial file and moves it to the installer's name only after curl has
// succeeded, so an incomplete download does not appear under the final name.
Status download_installer(LegacyLauncherHost& host, const LegacyRestoreSettings& s, const std::string& url,
                          const fs::path& partial, const fs::path& launcher, const fs::path& installer) {
  // The header request serves only the progress display. If curl is missing, the request fails or
  // no length is given, expected stays empty and the download goes ahead with simulated progress.
  std::optional<std::uint64_t> expected;
  if (auto probe = find_curl_exe()) {
    probe->args = {"-L", "--proto-redir", "=https", "-I", "--silent", "--show-error", "--connect-timeout", "3", "--max-time", "8", url};
    probe->capture_output = true;
    auto ran = platform::run_process(*probe, milliseconds(20'000));
    if (ran && ran->exit_code == 0) expected = content_length_of(sanitize_utf8(ran->out));
  }

  // This time a missing curl is an error. In the arguments below, --fail turns an HTTP error into
  // a non-zero exit code, so an error page is not kept as the installer.
  auto curl = find_curl_exe();
  if (!curl) return fail(curl.error());
  // Redirects stay on HTTPS, as the address itself does.
  curl->args = {"-L",
                "--proto-redir",
                "=https",
                "--fail",
                "--retry",
                std::to_string(s.download_retries),
                "--retry-delay",
                std::to_string(s.download_retry_delay_seconds),
                "--retry-all-errors",
                "--connect-timeout",
                "10",
                "--output",
                partial.string(),
                url};
  curl->capture_output = false;
  auto child = platform::start_process(*curl);
  if (!child) return fail(fmt::format("启动旧版恢复下载失败: {}", child.error()));
  auto code = watch_download(host, s, **child, partial, expected, launcher, installer);
  if (!code) return fail(code.error());
  if (*code != 0) {
    ::unlink(partial.c_str());
    return fail(fmt::format("旧版恢复安装包下载失败，curl 退出码 {}", *code));
  }

  // When the length was never learned, the final size also serves as the total, so the last
  // download event shows a complete transfer.
  const std::uint64_t size = read_file_size(partial).value_or(0);
  send_progress(host, LegacyRestoreProgress::kDownloading, "旧版拉力网安装包下载完成，准备安装...", 86, size,
                        expected.value_or(size), launcher, installer);
  // symlink_status looks at the entry itself, so a dangling link is found too, and unlink removes
  // the link and not its target. The partial file lies in the same folder as the installer, which
  // keeps the rename within one directory.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(installer, ec)) && ::unlink(installer.c_str()) != 0)
    return fail(fmt::format("替换旧版恢复安装包失败 {}: {}", path_text(installer), sys_error_text(errno)));
  if (::rename(partial.c_str(), installer.c_str()) != 0)
    return fail(fmt::format("保存旧版恢复安装包失败 {} -> {}: {}", path_text(partial), path_text(installer),
                            sys_error_text(errno)));
  return {};
}

// The installer as one private copy, checked and started through the same
// descriptor; the downloaded file is not run.
Result<platform::SealedProgram> verified_installer(const SignatureProbeSettings& probe, const fs::path& installer,
                                                   const fs::path& folder) {
  // Each refusal deletes the downloaded installer, so a file that failed the check does not stay
  // in the program folder under its usual name.
  auto refuse = [&](std::string_view reason) {
    ::unlink(installer.c_str());
    return fail(fmt::format("旧版恢复安装包签名校验未通过 {}：{}", path_text(installer), reason));
  };
  auto dir = make_restore_private_dir(folder);
  if (!dir) return refuse(dir.error());
  auto sealed = platform::SealedProgram::copy_of(installer, *dir);
  if (!sealed) return refuse(sealed.error());
  // The check reads the sealed copy, not the download, so replacing the downloaded file afterwards
  // does not change what run_installer starts.
  const auto result = check_client_signature(probe, sealed->path_for_children());
  // Both conditions are needed: a valid signature from another publisher is refused as well, with
  // the signer's subject in the error.
  if (result.valid && result.publisher_matched) return sealed;
  std::string reason;
  if (!result.valid) {
    reason = fmt::format("签名状态 {}", result.status.value_or("未知"));
    if (result.error) reason += fmt::format("（{}）", *result.error);
  } else {
    reason = fmt::format("签名者 {} 不是 {}", result.subject.value_or(""), kExpectedPublisher);
  }
  return refuse(reason);
}

// A channel file held in memory: its name relative to the program folder and its content byte for
// byte.
struct KeptFile {
  std::string name;
  std::string bytes;
};

// Writes the kept files back whole; each failure is one text of the list.
std::vector<std::string> write_back(const fs::path& folder, const std::vector<KeptFile>& kept) {
  std::vector<std::string> problems;
  // A failure does not stop the loop, so one file that cannot be written does not keep the other
  // from being restored.
  for (const auto& file : kept) {
    const fs::path path = folder / file.name;
    if (auto written = platform::write_file_atomic(path, file.bytes); !written)
      problems.push_back(fmt::format("恢复渠道配置失败 {}: {}", path_text(path), written.error()));
  }
  return problems;
}

// Reads the channel files into memory and backs them up to disk, in one file
// written atomically, before the installer may touch them.
Result<std::vector<KeptFile>> keep_channel_files(const fs::path& folder) {
  std::vector<KeptFile> kept;
  for (const char* name : kChannelFileNames) {
    const fs::path path = folder / name;
    // Only a missing entry is skipped. lstat does not follow links, so a dangling link still
    // counts as present and goes on to read_file, whose error stops the restore before the
    // installer runs.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto bytes = platform::read_file(path);
    if (!bytes) return fail(fmt::format("备份渠道配置失败 {}: {}", path_text(path), bytes.error()));
    kept.push_back({name, std::move(*bytes)});
  }
  // With no channel file present there is nothing to protect, so no backup is written.
  if (kept.empty()) return kept;
  json files = json::array();
  // The bytes are stored as hex because JSON strings must be valid UTF-8 and the channel files may
  // hold anything. The two bytes "A" and line feed become "410a".
  for (const auto& file : kept) files.push_back({{"name", file.name}, {"bytes", hex_lower(file.bytes)}});
  const fs::path backup = channel_backup_path(folder);
  if (auto dir = make_restore_private_dir(folder); !dir)
    return fail(fmt::format("备份渠道配置失败 {}: {}", path_text(backup), dir.error()));
  if (auto written = platform::write_file_atomic(backup, json{{"files", files}}.dump(), platform::kPrivateFileMode);
      !written)
    return fail(fmt::format("备份渠道配置失败 {}: {}", path_text(backup), written.error()));
  return kept;
}

// The installer's arguments as its command line carries them.
Result<std::vector<std::string>> installer_arguments(const fs::path& installer, const fs::path& folder) {
  const std::string program = path_text(installer);
  const std::string dir = path_text(folder);
  const std::string line =
      fmt::format("\"{}\" {}", program, fmt::format(" /verysilent /suppressmsgboxes /DIR=\"{}\"", dir));
  auto args = split_windows_command_line(line);
  const std::vector<std::string> expected{program, "/verysilent", "/suppressmsgboxes", "/DIR=" + dir};
  // A folder text that the command line cannot carry unchanged (a quote in it)
  // would hand the installer other arguments than these.
  if (args != expected) return fail(fmt::format("旧版恢复安装目录无法作为安装器参数传递：{}", dir));
  // The program is named separately in the process options, so only the arguments after it are
  // returned.
  args.erase(args.begin());
  return args;
}

// Starts the installer from the sealed descriptor and polls it until it exits. The descriptor
// belongs to the caller's SealedProgram, which must stay alive across this call.
Status run_installer(LegacyLauncherHost& host, const LegacyRestoreSettings& s, const platform::SealedProgram& sealed,
                     const fs::path& installer, const fs::path& folder, const fs::path& launcher) {
  auto args = installer_arguments(installer, folder);
  if (!args) return fail(args.error());
  platform::ProcessOptions options;
  options.program = installer;
  options.program_fd = sealed.fd();
  options.args = std::move(*args);
  options.working_dir = folder;
  options.capture_output = false;
  auto child = platform::start_process(options);
  if (!child) return fail(fmt::format("启动旧版恢复安装器失败 {}: {}", path_text(installer), child.error()));
  const auto started = monotonic_now();
  const auto poll = s.install_poll;
  for (;;) {
    if (auto code = (*child)->wait_for(milliseconds(0))) {
      if (*code != 0) return fail(fmt::format("旧版恢复安装器静默安装失败，退出码 {}", *code));
      send_progress(host, LegacyRestoreProgress::kInstalling, "旧版拉力网安装完成，正在启动...", 98,
                            std::nullopt, std::nullopt, launcher, installer);
      return {};
    }
    // The installer reports no progress of its own here, so the rate follows the clock: 88 at the
    // start, 92 after 5 seconds, and held at 97 from 11.25 seconds on. The step to 98 comes only
    // with exit code 0.
    const double seconds = std::chrono::duration<double>(monotonic_now() - started).count();
    send_progress(host, LegacyRestoreProgress::kInstalling, "旧版拉力网正在静默安装，请稍候。",
                          std::min(88.0 + 0.8 * seconds, 97.0), std::nullopt, std::nullopt, launcher, installer);
    std::this_thread::sleep_for(poll);
  }
}

// Puts the kept files back; the backup goes only once every file is back.
Status put_back_channel_files(const fs::path& folder, const std::vector<KeptFile>& kept, Status installed) {
  // Runs whatever the installer's outcome was, since a failed installer may have changed the files
  // too. If a write fails, the backup stays on disk for put_back_left_channel_files to use in the
  // next restore, and the installer's own error is added after the write errors.
  std::vector<std::string> problems = write_back(folder, kept);
  if (problems.empty()) {
    // An empty list means keep_channel_files wrote no backup in this run.
    if (!kept.empty()) ::unlink(channel_backup_path(folder).c_str());
    return installed;
  }
  if (!installed) problems.push_back(installed.error());
  return fail(fmt::format("{}", fmt::join(problems, "；")));
}

}  // namespace

LegacyRestoreProgress restore_progress(std::string_view status, std::string_view message, double progress_rate,
                                       std::optional<std::uint64_t> downloaded_bytes,
                                       std::optional<std::uint64_t> total_bytes, const fs::path& launcher_path,
                                       const fs::path& installer_path) {
  return LegacyRestoreProgress{std::string(status), std::string(message), progress_rate, downloaded_bytes,
                               total_bytes,         path_text(launcher_path), path_text(installer_path)};
}

// Accepts an absolute HTTPS address with a host and returns the text as it was given, not a form
// rebuilt by libcurl. Both the configured and the built-in address pass through here.
Result<std::string> validate_restore_installer_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const std::string owned(text);
  // Allowing schemes that libcurl does not support lets such an address parse, so it fails below
  // with the message that HTTPS is required. Text without a scheme fails here as an invalid
  // address.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("restoreInstallerUrl 不是有效下载地址。");
  char* scheme = nullptr;
  char* host = nullptr;
  const bool https = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                     std::string_view(scheme) == "https";
  const bool has_host =
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && std::string_view(host) != "";
  // libcurl allocated both strings, so they are freed with curl_free after the comparisons are
  // done. A pointer that is still null is accepted.
  curl_free(scheme);
  curl_free(host);
  if (!https || !has_host) return fail("restoreInstallerUrl 必须是 HTTPS 下载地址。");
  return owned;
}

Result<std::string> restore_installer_url(const LegacyRestoreSettings& settings) {
  const auto& s = settings;
  // Any failure along the configured path, from the request to the validation, is logged as a
  // warning and leads to the built-in address. The caller sees an error only when that address is
  // invalid as well.
  auto configured = configured_installer_url(s);
  if (configured) {
    log_info("已从外网配置读取旧版恢复安装地址。", json{{"config_url", s.config_url}, {"url", *configured}});
    return configured;
  }
  write_log(DiagnosticLogLevel::Warning, kLegacyRestoreCategory, "外网恢复配置不可用，使用内置安装地址。",
            json{{"config_url", s.config_url}, {"error", configured.error()}});
  return validate_restore_installer_url(s.builtin_installer_url);
}

std::optional<std::uint64_t> content_length_of(std::string_view headers) {
  // The last valid length wins. curl prints the headers of each response when it follows
  // redirects, so a redirect's length of 0 followed by 5000 from the final response gives 5000.
  std::optional<std::uint64_t> length;
  for (std::string_view line : split_lines(headers)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(trim_unicode(line.substr(0, colon)), "content-length")) continue;
    std::string_view value = trim_unicode(line.substr(colon + 1));
    // from_chars does not accept a leading plus sign for an integer, so one is removed first.
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number that fits in 64 bits. "12 bytes", a negative number or an
    // overflowing one is skipped and leaves an earlier length in place.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) continue;
    length = n;
  }
  return length;
}

// Splits a command line by the Windows quoting rules, so installer_arguments can see what the
// installer would receive. The first element is the program, and an empty line still yields one
// empty element. An unclosed quote runs to the end of the text.
std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // The program name ends at the closing quote, or at a blank; it knows no escapes.
  std::string program;
  if (i < n && line[i] == '"') {
    for (++i; i < n && line[i] != '"'; ++i) program += line[i];
    if (i < n) ++i;
  } else {
    for (; i < n && !blank(i); ++i) program += line[i];
  }
  args.push_back(std::move(program));
  for (;;) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    // The argument is added even if it stays empty, so a pair of quotes standing alone gives an
    // empty argument. Quotes may open in the middle, as in /DIR="a b", which gives the single
    // argument /DIR=a b.
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        for (; i < n && line[i] == '\\'; ++i) ++slashes;
        // Backslashes are special only in front of a quote. Each pair then gives one backslash,
        // and an odd one left over makes the quote literal: three backslashes and a quote give one
        // backslash and a quote character. After an even number the quote is left for the next
        // round, where it opens or closes quoting.
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes, a doubled quote gives one quote character and the quoted section goes on.
        // Elsewhere a quote only switches the quoted state and adds nothing to the argument.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Follows links and reports the current size, so it can be called while curl is still writing the
// file. The download code turns its error into zero.
Result<std::uint64_t> read_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(fmt::format("读取文件大小失败 {}: {}", path_text(path), sys_error_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

fs::path channel_backup_path(const fs::path& program_folder) {
  return restore_private_dir(program_folder) / "channel-files.json";
}

// Reads the backup of an earlier restore, checks all of it, and only then writes the files and
// removes it. Without a backup it succeeds at once; a backup that cannot be read or understood is
// an error, and the restore does not start.
Status put_back_left_channel_files(const fs::path& program_folder) {
  const fs::path backup = channel_backup_path(program_folder);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = platform::read_file(backup);
  if (!text) return fail(fmt::format("恢复渠道配置失败 {}: {}", path_text(backup), text.error()));
  // With exceptions turned off, malformed text gives a discarded value that is not an object, so
  // it is reported as an unreadable backup.
  const json document = json::parse(*text, nullptr, false);
  std::vector<KeptFile> kept;
  // One bad entry makes the whole backup unreadable and ends the loop, so no file is written from
  // a backup that is only partly valid.
  bool readable = document.is_object() && document.contains("files") && document["files"].is_array();
  for (std::size_t i = 0; readable && i < document["files"].size(); ++i) {
    const json& entry = document["files"][i];
    // A missing key gives a null default, which fails the string test. The object test has to come
    // first because value() throws on any other JSON type.
    readable = entry.is_object() && entry.value("name", json()).is_string() && entry.value("bytes", json()).is_string();
    if (!readable) break;
    const std::string name = entry["name"];
    // Only the channel files themselves are ever written back.
    readable = std::find(std::begin(kChannelFileNames), std::end(kChannelFileNames), name) != std::end(kChannelFileNames);
    if (!readable) break;
    // The backup holds the lower-case digits that hex_lower wrote.
    auto bytes = hex_decode(entry["bytes"].get<std::string>(), HexDigits::lower_case);
    readable = bytes.has_value();
    if (readable) kept.push_back({name, std::move(*bytes)});
  }
  if (!readable) return fail(fmt::format("恢复渠道配置失败 {}: unreadable backup", path_text(backup)));
  std::vector<std::string> problems = write_back(program_folder, kept);
  // Returning here leaves the backup in place, so the next restore can try again.
  if (!problems.empty()) return fail(fmt::format("{}", fmt::join(problems, "；")));
  ::unlink(backup.c_str());
  return {};
}

// The order of the steps matters: the signature is checked before anything runs, the channel files
// are saved after the last step that can fail without touching them, and they go back before the
// result of the installation is judged. An error is only returned; legacy_restore_thread reports
// it.
Status restore_legacy_client(const std::shared_ptr<LegacyLauncherHost>& host_ptr, const LegacyLauncherSettings& settings,
                             const SignatureProbeSettings& probe, const fs::path& program_folder,
                             const fs::path& launcher_path, const fs::path& installer_path) {
  LegacyLauncherHost& host = *host_ptr;
  // A restore that was killed while its installer ran left the channel files
  // in its backup: they go back before anything else happens.
  if (auto left = put_back_left_channel_files(program_folder); !left) return left;
  auto url = restore_installer_url(settings.restore);
  if (!url) return fail(url.error());

  std::error_code ec;
  fs::create_directories(program_folder, ec);
  if (ec) return fail(fmt::format("创建旧版恢复目录失败 {}: {}", path_text(program_folder), sys_error_text(ec.value())));
  send_progress(host, LegacyRestoreProgress::kDownloading, kRestoreWaitText, 0, std::nullopt, std::nullopt,
                        launcher_path, installer_path);
  log_info("未发现旧版拉力网，开始下载恢复安装包。",
           json{{"url", *url}, {"installer_path", path_text(installer_path)}, {"install_root", path_text(program_folder)}});

  const fs::path parent = installer_path.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建下载目录失败 {}: {}", path_text(parent), sys_error_text(ec.value())));
  // VornNetSetup.exe is downloaded as VornNetSetup.exe.downloading. A leftover from an earlier run
  // is removed first, so its size is not shown as progress of this download.
  const fs::path partial = parent / (installer_path.filename().string() + ".downloading");
  ::unlink(partial.c_str());

  if (auto downloaded = download_installer(host, settings.restore, *url, partial, launcher_path, installer_path); !downloaded)
    return downloaded;
  // The sealed copy stays in scope until the function returns, which keeps its descriptor open
  // while the installer is started from it.
  auto sealed = verified_installer(probe, installer_path, program_folder);
  if (!sealed) return fail(sealed.error());
  send_progress(host, LegacyRestoreProgress::kInstalling, "旧版拉力网安装包已下载，正在安装到本目录...", 88,
                        std::nullopt, std::nullopt, launcher_path, installer_path);

  auto kept = keep_channel_files(program_folder);
  if (!kept) return fail(kept.error());
  // The result is not checked yet: it goes through put_back_channel_files, which returns it once
  // the files are back, so a failed installation still ends the restore here.
  auto installed = run_installer(host, settings.restore, *sealed, installer_path, program_folder, launcher_path);
  if (auto restored = put_back_channel_files(program_folder, *kept, installed); !restored) return restored;

  // Exit code 0 alone is not taken as proof of an installation; the client's files must be in this
  // folder before the switch goes ahead.
  if (!legacy_client_files_present(program_folder))
    return fail(fmt::format("旧版安装器执行完成，但本目录缺少 {} 或 {}，已取消切换。", kLegacyLauncherFileName,
                            kLegacyClientFileName));
  // An older client that is still running gets a limited time to go away, 15 seconds by default,
  // before the launcher is started.
  if (auto gone = wait_legacy_client_exit(settings.switch_back); !gone) return gone;
  if (auto started = start_legacy_launcher(launcher_path, program_folder); !started) return started;

  send_progress(host, LegacyRestoreProgress::kSuccess, "旧版拉力网已恢复并启动。", 100, std::nullopt,
                        std::nullopt, launcher_path, installer_path);
  log_info("旧版拉力网已恢复并启动。",
           json{{"launcher_path", path_text(launcher_path)}, {"installer_path", path_text(installer_path)}});
  // The shell ends after a short delay, 800 milliseconds by default, and not within this call. The
  // shared pointer is passed because the host is still needed once this function has returned.
  schedule_exit_after_handoff(host_ptr, settings.switch_back.exit_delay);
  return {};
}

// Takes its arguments by value, so the thread owns them and does not depend on the caller's
// objects. An exception must not leave a thread function, as that would end the process, so
// standard exceptions are turned into the same failure report as ordinary errors.
void legacy_restore_thread(std::shared_ptr<LegacyLauncherHost> host_ptr, LegacyLauncherSettings settings,
                           SignatureProbeSettings probe, fs::path program_folder, fs::path launcher_path,
                           fs::path installer_path) {
  LegacyLauncherHost& host = *host_ptr;
  // The destructor clears the running flag on each way out, including the early return after
  // success. After a failure that comes once the failed event and the log entry have been sent.
  struct ClearFlag {
    ~ClearFlag() { legacy_restore_running().store(false); }
  } clear_flag;
  Status restored;
  try {
    restored = restore_legacy_client(host_ptr, settings, probe, program_folder, launcher_path, installer_path);
  } catch (const std::exception& e) {
    restored = fail(fmt::format("旧版恢复异常终止: {}", e.what()));
  }
  if (restored) return;
  send_progress(host, LegacyRestoreProgress::kFailed, restored.error(), 0, std::nullopt, std::nullopt,
                        launcher_path, installer_path);
  write_log(DiagnosticLogLevel::Error, kLegacyRestoreCategory, restored.error(),
            json{{"launcher_path", path_text(launcher_path)}, {"installer_path", path_text(installer_path)}});
}

}  // namespace vornw::shell
