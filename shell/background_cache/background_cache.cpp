/*
 * Keeps the login background on disk as an image file plus a metadata file that names it. Reading
 * starts from the metadata and checks the name, type and size again before it returns any bytes.
 * Writing stores the image first, the metadata second and deletes older images last, so a failure
 * midway leaves the previous pair in place. Nothing here takes a lock, so callers must keep reads
 * and writes of one folder apart.
 */
#include "shell/background_cache/background_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf.h"
#include "platform/atomic_file.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImagePrefix = "login-background-";

struct ImageType {
  std::string_view type;
  std::string_view extension;
};
constexpr ImageType kImageTypes[] = {{"image/png", "png"},   {"image/jpeg", "jpg"}, {"image/webp", "webp"},
                                     {"image/gif", "gif"},   {"image/bmp", "bmp"},  {"image/avif", "avif"}};

// The final hyphen of the prefix matters: the metadata file has a dot in that position, so the
// cleanup after a write never takes it for an image.
bool is_image_file_name(std::string_view name) { return name.size() > 16 && name.starts_with(kImagePrefix); }

// The size of a regular file (links not followed); none otherwise.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<std::string> normalize_background_content_type(std::string_view text) {
  // Without a semicolon, find returns npos and the whole text is kept. With one, " IMAGE/PNG ;
  // charset=binary" is cut to " IMAGE/PNG " and ends as "image/png".
  const std::string type = ascii_lower(trim_unicode(text.substr(0, text.find(';'))));
  for (const auto& t : kImageTypes)
    if (t.type == type) return type;
  return std::nullopt;
}

std::string_view background_extension(std::string_view content_type) {
  for (const auto& t : kImageTypes)
    if (t.type == content_type) return t.extension;
  return "jpg";
}

Result<std::optional<BackgroundCacheEntry>> read_background_cache(const fs::path& dir) {
  const fs::path metadata_path = dir / kBackgroundMetadataName;
  if (!regular_file_size(metadata_path)) return std::optional<BackgroundCacheEntry>();
  auto metadata = load_background_cache_metadata(metadata_path);
  if (!metadata) return fail(metadata.error());
  const std::string& name = metadata->file_name;
  // The name comes from a file on disk and must not lead out of the folder. For "../x" the last
  // path part is "x", which differs, so it is refused; ".." passes that comparison but fails the
  // prefix check.
  if (name.empty() || fs::path(name).filename().string() != name || !is_image_file_name(name) ||
      !normalize_background_content_type(metadata->content_type))
    return fail("登录背景缓存元数据无效。");
  const fs::path image = dir / name;
  const auto size = regular_file_size(image);
  // The size is checked before reading so that a huge file is not loaded, and again on the bytes
  // read, because the file can change in between.
  if (!size || *size == 0 || *size > kBackgroundImageMaxBytes) return fail("登录背景缓存文件大小无效。");
  auto bytes = platform::read_file(image);
  if (!bytes) return fail(bytes.error());
  if (bytes->empty() || bytes->size() > kBackgroundImageMaxBytes) return fail("登录背景缓存文件大小无效。");
  return std::optional<BackgroundCacheEntry>(BackgroundCacheEntry{std::move(*metadata), std::move(*bytes)});
}

Result<BackgroundCacheEntry> write_background_cache(const fs::path& dir, std::string source_url,
                                                    std::string content_type, std::string bytes,
                                                    std::uint64_t cached_at_unix_secs) {
  const std::string name =
      fmt::format("{}{}-{}.{}", kImagePrefix, cached_at_unix_secs, ::getpid(), background_extension(content_type));
  const fs::path image = dir / name;
  if (auto written = platform::write_file_atomic(image, bytes); !written)
    return fail(fmt::format("写入登录背景缓存文件失败 {}: {}", image.string(), written.error()));
  BackgroundCacheMetadata metadata{std::move(source_url), std::move(content_type), name, cached_at_unix_secs};
  if (auto saved = save_background_cache_metadata(dir / kBackgroundMetadataName, metadata); !saved)
    return fail(saved.error());
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = sanitize_utf8(it->path().filename().string());
    // The image just written is skipped, as are links and folders that happen to carry the prefix.
    if (!is_image_file_name(entry) || entry == name || !regular_file_size(it->path())) continue;
    std::error_code ignored;
    // A failed removal is ignored because the new pair is already complete; the next write tries
    // the leftover again.
    fs::remove(it->path(), ignored);
  }
  return BackgroundCacheEntry{std::move(metadata), std::move(bytes)};
}

}  // namespace vornw::shell
