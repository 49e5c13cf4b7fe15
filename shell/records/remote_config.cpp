#include "shell/records/remote_config.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"

namespace vornw {

Result<RemoteBackgroundConfig> read_remote_background_config(std::string_view body) {
  return read_json_text<RemoteBackgroundConfig>(body);
}

Result<RestoreRemoteConfig> read_restore_remote_config(std::string_view body) {
  return read_json_text<RestoreRemoteConfig>(body);
}

Result<BackgroundCacheMetadata> read_background_cache_metadata(std::string_view bytes) {
  return read_json_text<BackgroundCacheMetadata>(bytes);
}

std::string write_background_cache_metadata(const BackgroundCacheMetadata& metadata) {
  return write_json_pretty(metadata);
}

Result<BackgroundCacheMetadata> load_background_cache_metadata(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail("读取登录背景缓存元数据失败: " + bytes.error());
  auto metadata = read_background_cache_metadata(*bytes);
  if (!metadata) return fail("解析登录背景缓存元数据失败: " + metadata.error());
  return metadata;
}

Status save_background_cache_metadata(const std::filesystem::path& path, const BackgroundCacheMetadata& metadata) {
  // The new text goes whole into a temporary file beside the old one, which it
  // then replaces; each step keeps its own failure text. The temporary name is
  // unique per save, so that two saves at once never take each other's file.
  // An old file that may not be written is refused before anything is written.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    return fail("写入登录背景缓存元数据失败: " + sys_error_text(errno));
  }
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temp = path;
  temp += fmt::format(".{}-{}.tmp", ::getpid(), serial.fetch_add(1));
  if (auto st = write_file_atomic(temp, write_background_cache_metadata(metadata)); !st) {
    return fail("写入登录背景缓存元数据失败: " + st.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("替换登录背景缓存元数据失败: " + sys_error_text(err));
  }
  return {};
}

}  // namespace vornw
