#include "shell/records/remote_config.h"

#include "platform/atomic_file.h"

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
  auto bytes = platform::read_file(path);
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
  auto saved = platform::write_file_atomic_steps(path, write_background_cache_metadata(metadata));
  if (saved) return {};
  const platform::ReplaceFailure& failure = saved.error();
  return fail((failure.step == platform::ReplaceStep::write ? "写入登录背景缓存元数据失败: " : "替换登录背景缓存元数据失败: ") +
              failure.text);
}

}  // namespace vornw
