/*
 * Makes sure that a recent enough web runtime is present, and installs one when it is not.
 * ensure_webview2_runtime drives the steps in order: detect, fetch the manifest, apply its policy,
 * download, seal, verify, run, and poll until the runtime appears. A step reports failure through
 * its Result or Status, and the first failure ends the chain with that text. The exception is the
 * remote manifest, whose failure only leads to the built-in one. The settings are passed down by
 * reference, and the functions here keep no state between calls.
 */
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "base/hex.h"
#include "base/http_status.h"
#include "base/utf.h"
#include "shell/linknode/linknode.h"
#include "shell/webview_runtime/runtime_http.h"
#include "shell/webview_runtime/runtime_installer.h"
#include "shell/webview_runtime/runtime_source.h"
#include "shell/webview_runtime/runtime_version.h"
#include "shell/webview_runtime/webview_runtime.h"

namespace vornw::shell {

// Generated at build time from the built-in manifest file.
std::string_view embedded_runtime_manifest_text();
std::string_view default_runtime_manifest_url_text();

namespace {

using Clock = std::chrono::steady_clock;

// 1 MiB, or 1048576 bytes; a manifest of exactly this size is still accepted.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// Prints only while the debug switch is on, and adds no line break: the caller's text has to bring
// its own.
void console_line(std::string_view text) {
  if (!read_debug_switch()) return;
  std::cerr << text;
  std::cerr.flush();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not expanded again. `from` must not be empty, as an empty text is found at each position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The remote manifest, or the failure text that sends the check to the built-in one.
Result<RuntimeManifest> fetch_remote_manifest(const framework::Url& url, const WebviewRuntimeSettings& s) {
  RuntimeHttpRequest request;
  request.url = url.text;
  request.connect_timeout = s.manifest_connect_timeout;
  request.request_timeout = s.manifest_request_timeout;
  request.ca_file = s.ca_file;
  std::string body;
  bool too_large = false;
  RuntimeHttpHooks hooks;
  // Refusing the body of a non-2xx answer ends the exchange as stopped with its status kept, which
  // the status check below turns into the HTTP message.
  hooks.wants_body = [](const RuntimeHttpHead& head) { return head.status >= 200 && head.status <= 299; };
  hooks.body = [&](std::string_view piece) {
    // Tested before the append, so the buffer never grows past the limit whatever length the
    // server announces.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  const RuntimeHttpOutcome outcome = runtime_http_get(request, hooks);
  // The order of these checks matters. An oversized body also ends as a stopped exchange with a
  // 2xx status, so without the too_large test first, the cut-off text would go on to the parser.
  if (outcome.client_failed) return fail(fmt::format("创建 WebView2 HTTP 客户端失败：{}", outcome.error));
  if (too_large)
    return fail(fmt::format("请求 WebView2 清单失败：the manifest is larger than {} bytes", kMaxManifestBytes));
  if (!outcome.stopped && !outcome.error.empty()) return fail(fmt::format("请求 WebView2 清单失败：{}", outcome.error));
  if (outcome.status < 200 || outcome.status > 299) {
    return fail(fmt::format("WebView2 清单返回 HTTP {} {}：{}", outcome.status, http_reason_phrase(outcome.status),
                            url.text));
  }
  auto manifest = read_runtime_manifest(body);
  if (!manifest) return fail(fmt::format("解析 WebView2 清单失败：{}", manifest.error()));
  return manifest;
}

// The manifest's policy, in order, before its minimum.
Status apply_manifest_policy(const RuntimeManifest& manifest, std::uint32_t build) {
  // The refusals run from the general to the particular, so a manifest that fails several of them
  // reports the first. Only the platform and download refusals carry the manifest's own message.
  if (!manifest.enabled) return fail("WebView2 CDN 分发已关闭。");
  if (!manifest.platform.supported) return fail(fmt::format("当前 Windows 平台不支持 WebView2：{}", manifest.message));
  if (!manifest.policy.download_on_missing)
    return fail(fmt::format("当前 WebView2 策略不允许自动安装（{}）。", manifest.message));
  // The minimum itself passes: with a minimum of 17763, build 17762 is refused and 17763 goes on.
  if (build < manifest.policy.min_windows_build) {
    return fail(fmt::format("当前 Windows Build {} 低于运行环境要求 {}，请使用兼容版客户端。", build,
                            manifest.policy.min_windows_build));
  }
  // Has to come before the dereference below. The caller relies on it too: it uses the artifact
  // unchecked once this function has succeeded.
  if (!manifest.artifact) return fail("静态清单未提供 WebView2 安装包。");
  return validate_runtime_artifact(*manifest.artifact);
}

// A SHA-256 digest is 32 bytes, so its hex form is exactly 64 digits.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && is_hex_text(text);
}

// Polls the detection until the minimum is reached or the wait is over.
Status wait_for_runtime(const std::string& minimum, const WebviewRuntimeSettings& s) {
  const auto deadline = Clock::now() + s.install_wait;
  while (true) {
    // The deadline is tested before the detection, so a wait of zero fails without looking. With a
    // 10 s wait and a 3 s poll, and detection taking no time, it looks at 0, 3, 6 and 9 s and
    // gives up at 12 s.
    if (Clock::now() >= deadline) return fail("WebView2 安装程序已运行，但系统仍未检测到可用运行时。");
    // Finding some runtime is not enough: an old version still in place keeps the loop going until
    // one that reaches the minimum is detected.
    if (auto found = detect_installed_runtime(); found && runtime_version_at_least(*found, minimum)) return {};
    std::this_thread::sleep_for(s.install_poll);
  }
}

}  // namespace

// Starts from the values built into the program and lets environment variables replace single
// fields; a variable without a usable value leaves its field as it was.
WebviewRuntimeSettings WebviewRuntimeSettings::from_environment() {
  WebviewRuntimeSettings s;
  s.default_manifest_url = std::string(default_runtime_manifest_url_text());
  s.embedded_manifest = std::string(embedded_runtime_manifest_text());
  // An address that is not valid UTF-8 is ignored, which leaves manifest_url unset and so selects
  // the default address later.
  if (auto url = env_value(kManifestUrlVariable); url && is_valid_utf8(*url)) s.manifest_url = std::move(*url);
  if (auto signer = env_text("VORNW_WEBVIEW2_EXPECTED_SIGNER")) s.expected_signer = *signer;
  if (auto wait = env_milliseconds("VORNW_WEBVIEW2_INSTALL_WAIT_MS")) s.install_wait = *wait;
  if (auto poll = env_milliseconds("VORNW_WEBVIEW2_INSTALL_POLL_MS")) s.install_poll = *poll;
  if (auto ca = env_text("VORNW_WEBVIEW2_CA_FILE")) s.ca_file = *ca;
  s.signature_probe = SignatureProbeSettings::from_environment();
  return s;
}

std::string_view embedded_runtime_manifest() { return embedded_runtime_manifest_text(); }

Result<framework::Url> runtime_manifest_url(const WebviewRuntimeSettings& settings) {
  // The default stands in only for an absent override. An override that is set but empty is used
  // as it is and has to pass the parser.
  std::string text = settings.manifest_url.value_or(settings.default_manifest_url);
  // Filled in before parsing, so the address that is checked is the one requested. An override may
  // use the placeholder as well.
  text = replace_all(std::move(text), "{architecture}", kRuntimeArchitecture);
  auto url = framework::parse_url(text);
  if (!url) return fail(fmt::format("WebView2 清单地址无效：{}", url.error()));
  if (!is_https_or_loopback_url(*url)) return fail("WebView2 清单地址必须使用 HTTPS。");
  return url;
}

Result<RuntimeManifest> fetch_runtime_manifest(const framework::Url& url, std::uint32_t windows_build,
                                               const WebviewRuntimeSettings& s) {
  // Any failure here, be it connection, status, size or parsing, leads to the built-in manifest. A
  // remote manifest that parses is final: if its policy refuses later, the built-in one is not
  // consulted.
  auto remote = fetch_remote_manifest(url, s);
  if (remote) return remote;
  // The remote failure is told only here. If the built-in manifest fails as well, the caller gets
  // that second error alone.
  console_line(fmt::format("[webview2] static manifest unavailable ({}); using verified embedded manifest, build={}\n",
                           remote.error(), windows_build));
  auto embedded = read_runtime_manifest(s.embedded_manifest);
  if (!embedded) return fail(fmt::format("内置 WebView2 清单无效：{}", embedded.error()));
  return embedded;
}

Status validate_runtime_artifact(const RuntimeArtifact& a) {
  if (!a.available) return fail("静态清单中的 WebView2 安装包当前不可用。");
  if (a.architecture != kRuntimeArchitecture)
    return fail(fmt::format("WebView2 安装包架构不匹配：收到 {}，需要 {}。", a.architecture, kRuntimeArchitecture));
  if (a.channel != "evergreen" && a.channel != "legacy") return fail(fmt::format("WebView2 安装包通道无效：{}。", a.channel));
  if (trim_unicode(a.version).empty()) return fail("WebView2 安装包缺少版本号。");
  // Sizes from 1 byte to 1 GiB (1073741824 bytes) inclusive are accepted.
  if (a.size_bytes < 1 || a.size_bytes > (1ull << 30))
    return fail(fmt::format("WebView2 安装包大小无效：{} 字节。", a.size_bytes));
  if (!is_hex_digest(a.sha256)) return fail("WebView2 安装包 SHA-256 无效。");
  auto url = framework::parse_url(a.url);
  if (!url) return fail(fmt::format("WebView2 安装包地址无效：{}", url.error()));
  // The same address rule as for the manifest: HTTPS, or plain HTTP on the loopback host.
  if (!is_https_or_loopback_url(*url)) return fail("WebView2 安装包地址必须使用 HTTPS。");
  return {};
}

Status ensure_webview2_runtime(const WebviewRuntimeSettings& s) {
  const std::string bar = installed_runtime_bar();
  const std::optional<std::string> installed = detect_installed_runtime();
  // An installed runtime that reaches the bar ends the check before the Windows build is read or
  // any request is made.
  if (installed && runtime_version_at_least(*installed, bar)) {
    console_line(fmt::format("[webview2] existing runtime detected: {}\n", *installed));
    return {};
  }
  // The engine is the library already loaded in this process: no download helps.
  if (runtime_is_web_engine()) {
    return fail(fmt::format("当前 WebKitGTK 版本 {} 低于客户端要求的 {}，请通过系统的软件包管理器更新 {}。",
                            installed.value_or("未知"), bar, kWebkitPackage));
  }
  auto build = read_windows_build(s.windows_build_text);
  if (!build) return fail(build.error());
  auto url = runtime_manifest_url(s);
  if (!url) return fail(url.error());
  console_line(fmt::format("[webview2] runtime missing or too old; requesting {} manifest for Windows Build {}\n",
                           kRuntimeArchitecture, *build));
  auto manifest = fetch_runtime_manifest(*url, *build, s);
  if (!manifest) return fail(manifest.error());
  // Runs before the installed version is looked at again, so a manifest that is switched off fails
  // the check even if the runtime would meet its minimum.
  if (auto policy = apply_manifest_policy(*manifest, *build); !policy) return policy;

  // The manifest's minimum replaces the local bar and may be lower. With a bar of 120, 115
  // installed and a manifest minimum of 110, the first check fails but the next line succeeds
  // without a download.
  const std::string minimum = manifest->minimum_runtime_version.empty() ? bar : manifest->minimum_runtime_version;
  if (installed && runtime_version_at_least(*installed, minimum)) return {};

  auto dir = runtime_installer_dir();
  if (!dir) return fail(dir.error());
  auto installer = download_runtime_installer(*dir, *manifest->artifact, s);
  if (!installer) return fail(installer.error());
  // The file that runs is the one checked: a private copy, verified again by
  // size and digest and then by signature through the descriptor it runs from.
  auto sealed = seal_runtime_installer(*installer);
  if (!sealed) return fail(sealed.error());
  // Size and digest, then signature, must both pass on the sealed copy before it is run; moving
  // the run ahead of either would start an unchecked file.
  if (auto checked = verify_runtime_installer(*sealed, *manifest->artifact); !checked) return checked;
  if (auto signature = verify_installer_signature(*sealed, s); !signature) return signature;
  if (auto ran = run_runtime_installer(*sealed, *installer); !ran) return ran;
  // A successful run is not yet success: the result depends on the detection finding a version
  // that reaches the minimum.
  if (auto waited = wait_for_runtime(minimum, s); !waited) return waited;
  console_line("[webview2] runtime installation completed\n");
  return {};
}

}  // namespace vornw::shell
