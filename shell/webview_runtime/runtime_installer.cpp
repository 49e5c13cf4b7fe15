/*
 * Fetches the WebView2 installer into a cache folder, checks it and runs it, with a text error
 * from the step that fails. The download goes to a partial file, which a later call can resume,
 * and which is renamed to the final name only after its size and SHA-256 match. The finished file
 * can then be copied into a sealed program, and the size, digest and signature checks have
 * overloads for that copy, so that the bytes checked are the bytes run. The functions share no
 * state but the files in the folder. Their order is up to the caller, and run_runtime_installer
 * itself verifies nothing.
 */
#include "shell/webview_runtime/runtime_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/http_status.h"
#include "base/utf.h"
#include "platform/atomic_file.h"
#include "platform/no_follow.h"
#include "platform/process.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/records/json_text.h"
#include "shell/webview_runtime/runtime_http.h"
#include "shell/webview_runtime/webview_runtime.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

// Only the verified private copy of the installer runs; the download is data.
constexpr mode_t kInstallerMode = 0644;

// Reads errno at the moment of the call, so it has to follow the failed system call directly;
// anything in between may overwrite the value.
std::string errno_text() { return sys_error_text(errno); }

// A regular file's length, never through a link; none when it cannot be read.
Result<std::uint64_t> regular_file_size(const fs::path& file) {
  struct stat st {};
  // lstat describes a symbolic link as the link itself, so a link fails the S_ISREG test below
  // even when it points to a regular file. stat would follow it.
  if (::lstat(file.c_str(), &st) != 0) return fail(errno_text());
  if (!S_ISREG(st.st_mode)) return fail(std::string(platform::kNotRegularFileText));
  return static_cast<std::uint64_t>(st.st_size);
}

// A file that does not exist is an ordinary case here, since the download calls this for an
// installer that may never have been there. unlink takes away a link itself, not its target.
void remove_ignoring_errors(const fs::path& file) { ::unlink(file.c_str()); }

// write may take fewer bytes than offered, so the written prefix is dropped and the rest offered
// again: of 10 bytes with 4 taken, 6 remain for the next round. On false, errno still holds the
// cause for errno_text.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written; the same bytes are offered again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One GET into the partial file; the attempt's end state.
struct Attempt {
  long status = 0;
  std::optional<std::string> error;  // a final error text
  // A 206 whose Content-Range does not continue the partial file: nothing
  // was written, and the partial file cannot be resumed.
  std::optional<std::string> range_mismatch;
};

// The length of the partial file decides the request: with 100 bytes on disk it asks for
// "bytes=100-", with none for the whole file. The hooks run during runtime_http_get and leave
// their findings in locals captured by reference; the chain after the call turns these into one
// end state. Nothing is verified here, that is left to the caller.
Attempt download_once(const fs::path& part, const RuntimeArtifact& artifact, const WebviewRuntimeSettings& s) {
  // A missing, unreadable or non-regular partial file counts as length 0 and leads to a request
  // without Range.
  const std::uint64_t offset = regular_file_size(part).value_or(0);
  RuntimeHttpRequest request;
  request.url = artifact.url;
  request.connect_timeout = s.download_connect_timeout;
  request.request_timeout = s.download_request_timeout;
  request.ca_file = s.ca_file;
  if (offset > 0) request.range = fmt::format("bytes={}-", offset);

  platform::UniqueFd file;
  std::uint64_t position = 0;  // where the next byte lands
  std::optional<std::string> hook_error;
  RuntimeHttpHooks hooks;
  std::optional<std::string> range_mismatch;
  // Judges the response head. The partial file is opened and truncated only after the status and
  // range were accepted, so an answer such as 500 leaves the bytes on disk as they were for a
  // later resume.
  hooks.wants_body = [&](const RuntimeHttpHead& head) {
    const long status = head.status;
    if (status < 200 || status > 299) return false;
    // With 100 bytes on disk only a range starting at 100 passes. A 206 without Content-Range is
    // refused as well, because nothing tells where its bytes belong.
    if (status == 206 && content_range_start(head.content_range) != offset) {
      range_mismatch = fmt::format("Content-Range {} does not continue the {} bytes on disk",
                                   head.content_range.value_or("(none)"), offset);
      return false;
    }
    // A 200 to a Range request means that the server sends the file from its beginning. The old
    // bytes must go then, or a second beginning would land behind them.
    const bool append = status == 206 && offset > 0;
    // Opened without O_TRUNC, since `append` decides whether the old bytes stay; the truncation
    // follows on the descriptor.
    auto opened = platform::open_regular_file(part, O_WRONLY | O_CREAT, kInstallerMode);
    if (!opened) {
      hook_error = fmt::format("打开 WebView2 临时文件失败：{}", opened.error().not_regular()
                                                                   ? std::string(platform::kNotRegularFileText)
                                                                   : sys_error_text(opened.error().error));
      return false;
    }
    // A set `file` later tells the end-state chain that a body was accepted.
    file = std::move(*opened);
    // A failed truncation is turned into -1, so it shares the check below with a failed seek, and
    // errno still names the cause.
    const off_t at = append                             ? ::lseek(file.get(), 0, SEEK_END)
                     : ::ftruncate(file.get(), 0) == 0 ? ::lseek(file.get(), 0, SEEK_SET)
                                                       : off_t{-1};
    if (at < 0) {
      hook_error = fmt::format("定位 WebView2 临时文件失败：{}", errno_text());
      return false;
    }
    // Counts from the bytes already kept, so the limit in the body hook covers the whole file and
    // not just this response.
    position = static_cast<std::uint64_t>(at);
    return true;
  };
  hooks.body = [&](std::string_view piece) {
    // Tested before the write: with 100 bytes expected and 90 in place, a piece of 11 is refused
    // whole and none of it reaches the file.
    if (position + piece.size() > artifact.size_bytes) {
      hook_error = fmt::format("写入 WebView2 安装包失败：the body runs past the expected {} bytes", artifact.size_bytes);
      return false;
    }
    if (!write_all(file.get(), piece)) {
      hook_error = fmt::format("写入 WebView2 安装包失败：{}", errno_text());
      return false;
    }
    position += piece.size();
    return true;
  };

  const RuntimeHttpOutcome outcome = runtime_http_get(request, hooks);
  Attempt attempt;
  attempt.status = outcome.status;
  // The order counts. A hook that returns false may also surface as a transfer error, so the
  // hooks' own, more exact reasons are looked at before outcome.error.
  if (outcome.client_failed) {
    attempt.error = fmt::format("创建 WebView2 下载客户端失败：{}", outcome.error);
  } else if (range_mismatch) {
    attempt.range_mismatch = range_mismatch;
  } else if (hook_error) {
    attempt.error = hook_error;
  } else if (!outcome.error.empty()) {
    attempt.error = outcome.in_body ? fmt::format("写入 WebView2 安装包失败：{}", outcome.error)
                                    : fmt::format("下载 WebView2 安装包失败：{}", outcome.error);
  } else if (outcome.status < 200 || outcome.status > 299) {
    // 416 alone among the refused statuses leaves without an error text; the caller reads it from
    // `status` and starts over.
    if (outcome.status != 416) {
      attempt.error = fmt::format("下载 WebView2 安装包返回 HTTP {} {}。", outcome.status,
                                  http_reason_phrase(outcome.status));
    }
  } else if (!file) {
    // A success without headers seen by the hook cannot happen; keep the file rule anyway.
    attempt.error = "打开 WebView2 临时文件失败：no response body";
  } else if (::fsync(file.get()) != 0) {
    // write can succeed before the data is on the disk, so a late write-back failure shows only at
    // the sync.
    attempt.error = fmt::format("保存 WebView2 安装包失败：{}", errno_text());
  }
  return attempt;
}

}  // namespace

// create_directories accepts a folder that is already there, so calling this again does no harm.
Result<fs::path> runtime_installer_dir() {
  auto base = webview_data_dir();
  if (!base) return fail(base.error());
  const fs::path dir = *base / "runtime";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建 WebView2 缓存目录失败：{}", sys_error_text(ec.value())));
  return dir;
}

// Belongs before the final checks: a check by path speaks only for the moment of reading, while
// one on the copy holds for what runs later.
Result<platform::SealedProgram> seal_runtime_installer(const fs::path& installer) {
  auto sealed = platform::SealedProgram::copy_of(installer, installer.parent_path() / "sealed");
  if (!sealed) return fail(fmt::format("打开 WebView2 安装包失败：{}", sealed.error()));
  return sealed;
}

Status verify_runtime_installer(const platform::SealedProgram& installer, const RuntimeArtifact& artifact) {
  if (installer.size() != artifact.size_bytes)
    return fail(fmt::format("WebView2 安装包大小校验失败：收到 {}，期望 {}。", installer.size(), artifact.size_bytes));
  auto digest = installer.sha256_hex();
  if (!digest) return fail(fmt::format("读取 WebView2 安装包失败：{}", digest.error()));
  // The digest in the manifest may be written in upper case, which validate_runtime_artifact
  // accepts, so case must not matter here.
  if (!ascii_iequals(*digest, artifact.sha256)) return fail("WebView2 安装包 SHA-256 校验失败。");
  return {};
}

// Also serves as the test for "nothing cached": a missing file fails at the size step, before any
// content is read.
Status verify_runtime_installer(const fs::path& path, const RuntimeArtifact& artifact) {
  auto size = regular_file_size(path);
  if (!size) return fail(fmt::format("读取 WebView2 安装包大小失败：{}", size.error()));
  if (*size != artifact.size_bytes)
    return fail(fmt::format("WebView2 安装包大小校验失败：收到 {}，期望 {}。", *size, artifact.size_bytes));
  // The name is resolved a second time here, so the open applies the regular-file rule again; the
  // lstat before it speaks only for its own moment.
  auto file = platform::open_regular_file(path, O_RDONLY);
  if (!file) {
    return fail(fmt::format("打开 WebView2 安装包失败：{}", file.error().not_regular()
                                                               ? std::string(platform::kNotRegularFileText)
                                                               : sys_error_text(file.error().error)));
  }
  auto hex = platform::sha256_hex_of(file->get());
  if (!hex) return fail(fmt::format("读取 WebView2 安装包失败：{}", hex.error()));
  if (!ascii_iequals(*hex, artifact.sha256)) return fail("WebView2 安装包 SHA-256 校验失败。");
  return {};
}

// Takes the cheapest road that works: the verified installer, a complete partial file that only
// lacks its rename, then the network with at most two requests. A broken transfer keeps the
// partial file for the next call, while a finished one that fails verification is deleted.
Result<fs::path> download_runtime_installer(const fs::path& dir, const RuntimeArtifact& artifact,
                                            const WebviewRuntimeSettings& s) {
  const fs::path installer = dir / kRuntimeInstallerName;
  const fs::path part = dir / kRuntimeInstallerPartName;
  if (verify_runtime_installer(installer, artifact)) return installer;
  remove_ignoring_errors(installer);
  // Catches an earlier run that ended between the last byte and the rename. Resuming such a file
  // would ask for a range that starts past its end.
  if (verify_runtime_installer(part, artifact)) {
    if (::rename(part.c_str(), installer.c_str()) != 0)
      return fail(fmt::format("保存 WebView2 安装包失败：{}", errno_text()));
    return installer;
  }

  Attempt attempt = download_once(part, artifact, s);
  // A partial file the server will not continue (416), or continues from
  // another place than its end, is discarded and the whole file fetched once.
  if (!attempt.error && (attempt.status == 416 || attempt.range_mismatch)) {
    // Without the removal the second attempt would find the same length and send the same Range
    // again.
    remove_ignoring_errors(part);
    attempt = download_once(part, artifact, s);
    if (!attempt.error && attempt.status == 416)
      attempt.error = fmt::format("下载 WebView2 安装包返回 HTTP 416 {}。", http_reason_phrase(416));
  }
  // A mismatch of the first attempt led to the second one, so what is reported here is the second
  // attempt's.
  if (!attempt.error && attempt.range_mismatch)
    attempt.error = fmt::format("下载 WebView2 安装包失败：{}", *attempt.range_mismatch);
  if (attempt.error) return fail(*attempt.error);
  if (auto checked = verify_runtime_installer(part, artifact); !checked) {
    // If it were kept, the next call would resume it and add good bytes behind bad ones.
    remove_ignoring_errors(part);
    return fail(checked.error());
  }
  if (::rename(part.c_str(), installer.c_str()) != 0)
    return fail(fmt::format("保存 WebView2 安装包失败：{}", errno_text()));
  return installer;
}

// Both conditions must hold: a valid signature by another publisher fails, and so does the right
// name with another status. Fields that are missing or not strings read as "", so they end in the
// refusal text with blanks, not in a parse error.
Status read_signature_report(std::string_view report, std::string_view signer) {
  auto value = parse_json(trim_unicode(sanitize_utf8(report)));
  if (!value) return fail(fmt::format("解析 WebView2 签名结果失败：{}", value.error()));
  const auto text_of = [&](const char* key) {
    if (!value->is_object()) return std::string();
    auto it = value->find(key);
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string status = text_of("Status");
  const std::string subject = text_of("Subject");
  const std::string wanted = fmt::format("CN={}", signer);
  bool signer_found = false;
  // "CN=A, O=B" gives the pieces "CN=A" and " O=B". Whole trimmed pieces are compared, so the
  // signer "Ardent Client" is not found in "CN=Ardent Client Ltd". `<=` lets the loop run for an
  // empty Subject and for an empty piece after a last comma.
  for (std::size_t start = 0; start <= subject.size();) {
    const std::size_t comma = subject.find(',', start);
    const std::string_view piece =
        std::string_view(subject).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (ascii_iequals(trim_unicode(piece), wanted)) signer_found = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (ascii_iequals(status, "Valid") && signer_found) return {};
  return fail(fmt::format("WebView2 Authenticode 签名无效：状态 {}，发布者 {}。", status, subject));
}

Status verify_installer_signature(const fs::path& installer, const WebviewRuntimeSettings& s) {
  const SignatureProbeSettings& probe = s.signature_probe;
  platform::ProcessOptions options;
  options.program = probe.program;
  options.args = {"--file", installer.string(), "--expected-publisher", s.expected_signer, "--trusted-roots",
                  probe.trusted_roots.string()};
  auto run = platform::run_process(options, probe.timeout);
  if (!run) return fail(fmt::format("校验 WebView2 Authenticode 签名失败：{}", run.error()));
  // Judged before the output is read: a probe that prints a valid report but exits with 3 is still
  // refused.
  if (run->timed_out || run->exit_code != 0) return fail("WebView2 Authenticode 校验命令执行失败。");
  return read_signature_report(run->out, s.expected_signer);
}

Status verify_installer_signature(const platform::SealedProgram& installer, const WebviewRuntimeSettings& settings) {
  // The probe gets a path to the copy, not the name in the cache folder, where another file may
  // stand by now.
  return verify_installer_signature(installer.path_for_children(), settings);
}

Status installer_exit_status(int exit_code) {
  if (exit_code == 0 || exit_code == 3010) return {};
  // Printed as a signed number: 0x80070643 appears as -2147023293.
  return fail(fmt::format("WebView2 安装程序退出码为 {}。", static_cast<std::int32_t>(exit_code)));
}

Status run_runtime_installer(const platform::SealedProgram& sealed, const fs::path& installer) {
  platform::ProcessOptions options;
  options.program = installer;
  // The descriptor ties the run to the sealed copy; `installer` supplies the name only. The caller
  // must have checked `sealed` before.
  options.program_fd = sealed.fd();
  options.args = {"/silent", "/install"};
  options.capture_output = false;
  auto run = platform::run_process(options);
  if (!run) return fail(fmt::format("启动 WebView2 安装程序失败：{}", run.error()));
  return installer_exit_status(run->exit_code);
}

}  // namespace vornw::shell
