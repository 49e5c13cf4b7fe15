#pragma once
// The shared remote configuration (login background and restore installer
// addresses, lower camel case keys) and the login background's cache metadata
// file `login-background.json`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/records/record.h"

namespace vornw {

// The login background's view of the shared configuration.
struct RemoteBackgroundConfig {
  std::string backgroundUrl{};
};
VORNW_RECORD(RemoteBackgroundConfig, field("backgroundUrl", &R::backgroundUrl));

// The restore's view of the shared configuration.
struct RestoreRemoteConfig {
  std::optional<std::string> restoreInstallerUrl{};
};
VORNW_RECORD(RestoreRemoteConfig, field("restoreInstallerUrl", &R::restoreInstallerUrl));

// The metadata kept beside the cached login background image.
struct BackgroundCacheMetadata {
  std::string source_url{};
  std::string content_type{};
  std::string file_name{};
  std::uint64_t cached_at_unix_secs = 0;
};
VORNW_RECORD(BackgroundCacheMetadata, field("source_url", &R::source_url), field("content_type", &R::content_type),
             field("file_name", &R::file_name), field("cached_at_unix_secs", &R::cached_at_unix_secs));

// The reply of login_background_resolve: the image as a data URL and where it came from.
struct LoginBackgroundResult {
  std::string data_url{};
  std::string source_url{};
  std::string source{};  // "cache", "remote" or "stale-cache"
  std::string cache_path{};
  std::uint64_t cached_at_unix_secs = 0;
  std::uint64_t expires_at_unix_secs = 0;
};
VORNW_RECORD(LoginBackgroundResult, field("data_url", &R::data_url), field("source_url", &R::source_url),
             field("source", &R::source), field("cache_path", &R::cache_path),
             field("cached_at_unix_secs", &R::cached_at_unix_secs),
             field("expires_at_unix_secs", &R::expires_at_unix_secs));

// Reads the configuration response body for the login background. Error: a
// record or JSON reader text with its position ("missing field `backgroundUrl`
// at line 1 column 2").
Result<RemoteBackgroundConfig> read_remote_background_config(std::string_view body);

// Reads the configuration response body for the restore. Error: as above.
Result<RestoreRemoteConfig> read_restore_remote_config(std::string_view body);

// Reads the bytes of login-background.json. Error: as above.
Result<BackgroundCacheMetadata> read_background_cache_metadata(std::string_view bytes);

// The metadata as the file holds it: indented by two spaces, one key per line,
// no line break after the closing brace.
std::string write_background_cache_metadata(const BackgroundCacheMetadata& metadata);

// Reads login-background.json. Errors: "读取登录背景缓存元数据失败: {}" (the
// file cannot be read) and "解析登录背景缓存元数据失败: {}" (it cannot be parsed).
Result<BackgroundCacheMetadata> load_background_cache_metadata(const std::filesystem::path& path);

// Writes login-background.json through a temporary file that replaces it.
// Errors, each with the cause: "写入登录背景缓存元数据失败: {}" (the temporary
// file cannot be written, or the old file may not be written) and
// "替换登录背景缓存元数据失败: {}" (it cannot take the old file's place: a
// folder stands there or the rename fails; no temporary file stays).
Status save_background_cache_metadata(const std::filesystem::path& path, const BackgroundCacheMetadata& metadata);

}  // namespace vornw
