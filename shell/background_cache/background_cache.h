#pragma once
// The login background cache: the folder `cache/background` beside the
// program, the image file and its metadata `login-background.json`, and the
// image types the login background accepts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/records/remote_config.h"

namespace vornw::shell {

inline constexpr std::uint64_t kBackgroundCacheTtlSecs = 7200;
inline constexpr std::size_t kBackgroundImageMaxBytes = 20 * 1024 * 1024;
inline constexpr const char* kBackgroundMetadataName = "login-background.json";

// The metadata's four fields with the image bytes.
struct BackgroundCacheEntry {
  BackgroundCacheMetadata metadata;
  std::string bytes;
};

// "image/png" and the five others, cut at ";", trimmed and lower-cased; none
// for anything else.
std::optional<std::string> normalize_background_content_type(std::string_view text);

// The extension of a normalised type ("jpg" for image/jpeg and for any other type).
std::string_view background_extension(std::string_view content_type);

// None when the folder holds no metadata file; an entry when metadata and image
// are sound. Errors (the cache then counts as empty): the metadata reader's
// texts, "登录背景缓存元数据无效。", "登录背景缓存文件大小无效。", the image's read text.
Result<std::optional<BackgroundCacheEntry>> read_background_cache(const std::filesystem::path& dir);

// Writes the image file "login-background-<time>-<pid>.<ext>", then the
// metadata, then removes every other "login-background-…" file. Errors:
// "写入登录背景缓存文件失败 {path}: {}", "写入登录背景缓存元数据失败: {}",
// "替换登录背景缓存元数据失败: {}".
Result<BackgroundCacheEntry> write_background_cache(const std::filesystem::path& dir, std::string source_url,
                                                    std::string content_type, std::string bytes,
                                                    std::uint64_t cached_at_unix_secs);

}  // namespace vornw::shell
