#pragma once
// The web-view runtime check of start-up: is a runtime of at least the bar
// installed; if not, the runtime manifest (remote, else the built-in copy),
// its policy and artifact checks, the installer's download, verification and
// silent run (runtime_installer.h), and the wait until the runtime is there.
// Runs once on the main thread before any window exists; console lines only
// while the debug switch is on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/url.h"
#include "shell/records/runtime_manifest.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

inline constexpr std::string_view kRuntimeArchitecture = "x86";
inline constexpr const char* kManifestUrlVariable = "VORNW_WEBVIEW2_MANIFEST_URL";

// Settings of the check, made by the shell before the check runs and passed
// to it; the defaults are the production values, some of them overridable
// through the environment for a deployment or a test:
//   VORNW_WEBVIEW2_MANIFEST_URL      the manifest address (see runtime_manifest_url)
//   VORNW_WEBVIEW2_EXPECTED_SIGNER   the installer's signer (CN)
//   VORNW_WEBVIEW2_INSTALL_WAIT_MS   the wait after the installer's exit
//   VORNW_WEBVIEW2_INSTALL_POLL_MS   the detection interval of that wait
//   VORNW_WEBVIEW2_CA_FILE           CA certificates of both requests
struct WebviewRuntimeSettings {
  std::string default_manifest_url;  // "{architecture}" still in it
  // VORNW_WEBVIEW2_MANIFEST_URL when set and valid UTF-8 (even empty).
  std::optional<std::string> manifest_url;
  std::string embedded_manifest;     // the built-in manifest's text
  std::string windows_build_text = "19045";
  std::chrono::milliseconds manifest_connect_timeout{15'000};
  std::chrono::milliseconds manifest_request_timeout{30'000};
  std::chrono::milliseconds download_connect_timeout{30'000};
  std::chrono::milliseconds download_request_timeout{1'800'000};
  std::chrono::milliseconds install_wait{60'000};
  std::chrono::milliseconds install_poll{500};
  std::string expected_signer = "Microsoft Corporation";
  std::filesystem::path ca_file;
  // The signature probe that verifies the installer (its own variables).
  SignatureProbeSettings signature_probe;

  // The defaults with the variables above.
  static WebviewRuntimeSettings from_environment();
};

// The built-in manifest compiled into the program (two-space indentation,
// the hosts and the installer digest set when the program is built).
std::string_view embedded_runtime_manifest();

// The whole check. With the web engine as the runtime (runtime_source.h), a
// version below the bar ends the check at once with
// "当前 WebKitGTK 版本 {} 低于客户端要求的 {}，请通过系统的软件包管理器更新 libwebkit2gtk-4.1-0。".
// Otherwise errors: the texts of every step below and of runtime_installer.h.
Status ensure_webview2_runtime(const WebviewRuntimeSettings& settings);

// The manifest address: the settings' manifest_url when there is one, else
// the default; every "{architecture}" becomes "x86".
// Errors: "WebView2 清单地址无效：{}" (the parser's message),
// "WebView2 清单地址必须使用 HTTPS。".
Result<framework::Url> runtime_manifest_url(const WebviewRuntimeSettings& settings);

// GET of the manifest (15 s connect, 30 s in all, at most 10 redirects, a body
// of at most 1 MiB); on any failure the built-in manifest, after the console
// line naming the failure and `windows_build`. Error: "内置 WebView2 清单无效：{}".
Result<RuntimeManifest> fetch_runtime_manifest(const framework::Url& url, std::uint32_t windows_build,
                                               const WebviewRuntimeSettings& settings);

// The eight artifact checks, first failure wins: "静态清单中的 WebView2 安装包当前不可用。",
// "WebView2 安装包架构不匹配：收到 {}，需要 {}。", "WebView2 安装包通道无效：{}。",
// "WebView2 安装包缺少版本号。", "WebView2 安装包大小无效：{} 字节。",
// "WebView2 安装包 SHA-256 无效。", "WebView2 安装包地址无效：{}",
// "WebView2 安装包地址必须使用 HTTPS。".
Status validate_runtime_artifact(const RuntimeArtifact& artifact);

}  // namespace vornw::shell
