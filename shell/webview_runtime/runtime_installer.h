#pragma once
// The runtime installer: its cache folder, the resumable download verified by
// size and SHA-256, the publisher check through the signature probe, and the
// silent run.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/sealed_program.h"
#include "shell/records/runtime_manifest.h"
#include "shell/webview_runtime/webview_runtime.h"

namespace vornw::shell {

inline constexpr std::string_view kRuntimeInstallerName = "MicrosoftEdgeWebView2RuntimeInstallerX86.exe";
inline constexpr std::string_view kRuntimeInstallerPartName = "MicrosoftEdgeWebView2RuntimeInstallerX86.exe.part";

// `runtime` in the web view data folder, created with its parents. Errors:
// those of webview_data_dir, "创建 WebView2 缓存目录失败：{}".
Result<std::filesystem::path> runtime_installer_dir();

// Size first, then SHA-256 in 1 MiB reads, compared ignoring case. Errors:
// "读取 WebView2 安装包大小失败：{}", "WebView2 安装包大小校验失败：收到 {}，期望 {}。",
// "打开 WebView2 安装包失败：{}", "读取 WebView2 安装包失败：{}",
// "WebView2 安装包 SHA-256 校验失败。".
Status verify_runtime_installer(const std::filesystem::path& file, const RuntimeArtifact& artifact);

// A verified installer or partial file is used as it is; otherwise the
// partial file is resumed (Range), restarted once after 416, verified and
// renamed. The transfer stops once it would pass `size_bytes`. Returns the
// installer's path. Errors: the check's texts, "保存 WebView2 安装包失败：{}",
// "创建 WebView2 下载客户端失败：{}", "下载 WebView2 安装包失败：{}",
// "下载 WebView2 安装包返回 HTTP {}。", "打开 WebView2 临时文件失败：{}",
// "定位 WebView2 临时文件失败：{}", "写入 WebView2 安装包失败：{}".
Result<std::filesystem::path> download_runtime_installer(const std::filesystem::path& dir,
                                                         const RuntimeArtifact& artifact,
                                                         const WebviewRuntimeSettings& settings);

// The installer as a private copy held by one descriptor, in the folder
// `sealed` beside it that only root enters: what is checked through it is
// what runs. Error: "打开 WebView2 安装包失败：{}".
Result<platform::SealedProgram> seal_runtime_installer(const std::filesystem::path& installer);

// verify_runtime_installer on the copy's own bytes, with the same texts.
Status verify_runtime_installer(const platform::SealedProgram& installer, const RuntimeArtifact& artifact);

// Whether the probe's JSON report names a valid signature by `signer`:
// Status "Valid" ignoring case, and a piece of Subject (split at ",",
// trimmed) equal to "CN=" + signer ignoring case. Errors:
// "解析 WebView2 签名结果失败：{}", "WebView2 Authenticode 签名无效：状态 {}，发布者 {}。".
Status read_signature_report(std::string_view report, std::string_view signer);

// Runs the signature probe on the installer with the expected signer of the
// settings. Errors: "校验 WebView2 Authenticode 签名失败：{}" (cannot start),
// "WebView2 Authenticode 校验命令执行失败。" (exit code), and those of
// read_signature_report.
Status verify_installer_signature(const std::filesystem::path& installer, const WebviewRuntimeSettings& settings);
// The same for the copy, through its descriptor.
Status verify_installer_signature(const platform::SealedProgram& installer, const WebviewRuntimeSettings& settings);

// 0 and 3010 are success; any other code: "WebView2 安装程序退出码为 {}。" (signed).
Status installer_exit_status(int exit_code);

// Runs the verified copy, named `installer` in its argv[0], with "/silent"
// "/install" and waits for its end. Errors: "启动 WebView2 安装程序失败：{}",
// those of installer_exit_status (a death by signal is 128 + the signal).
Status run_runtime_installer(const platform::SealedProgram& sealed, const std::filesystem::path& installer);

}  // namespace vornw::shell
