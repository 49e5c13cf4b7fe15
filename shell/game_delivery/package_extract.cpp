#include "shell/game_delivery/package_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/utf.h"
#include "platform/code_page.h"
#include "platform/process_list.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/legacy_paths/legacy_db.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kTailWindow = 66000;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kInflateInput = 32768;

#ifdef VORNW_TESTING
std::mutex free_space_mutex;
std::optional<std::uint64_t> free_space_override;
#endif

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errno_text() { return sys_error_text(errno); }

// Reads exactly n bytes at the offset. Error: the system's text, or the
// end-of-file text for a short read.
Status read_at(int fd, std::uint64_t offset, void* buffer, std::size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (got == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// A seek that the position must allow (offsets beyond off_t fail like a seek would).
Status check_seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(sys_error_text(EINVAL));
  return {};
}

std::string decode_name(std::string_view bytes, bool utf8_flag) {
  if (bytes.empty()) return {};
  if (utf8_flag) return sanitize_utf8(bytes);
  return platform::ansi_to_utf8(bytes);
}

std::optional<std::uint64_t> free_space(const fs::path& folder) {
#ifdef VORNW_TESTING
  {
    std::lock_guard guard(free_space_mutex);
    if (free_space_override) return free_space_override;
  }
#endif
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Whether the entry is one of the files whose presence marks an installed client.
bool is_marker_file(std::string_view path) {
  const std::string lower = ascii_lower(path);
  return lower == "ardent.exe" || lower == "launcher.exe" || lower == "config/serverlist.ini";
}

// Opens (creating when asked) each folder of `parts` below `root` without
// following a link. Error: "link" when a component is a link or not a folder,
// else the system's text.
struct DirError {
  bool escape = false;    // a component is a link
  bool file_part = false;  // a component is a file, not a folder
  std::string text;
  int err = 0;
};

std::expected<File, DirError> open_folder_chain(int root, const std::vector<std::string>& parts, std::size_t count,
                                                bool create) {
  File current(::dup(root));
  if (!current) return std::unexpected(DirError{false, false, errno_text(), errno});
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    File next(::openat(current.get(), name, kFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
        return std::unexpected(DirError{false, false, errno_text(), errno});
      }
      next = File(::openat(current.get(), name, kFlags));
    }
    if (!next) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        // A link leads elsewhere; a file of that name is a conflict of the package's own.
        struct stat st {};
        const bool file = ::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
        return std::unexpected(DirError{!file, file, {}, err});
      }
      return std::unexpected(DirError{false, false, sys_error_text(err), err});
    }
    current = std::move(next);
  }
  return current;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

// A written file waiting under its temporary name.
struct StagedMarkers::Item {
  File folder;
  std::string temp_name;
  std::string final_name;
  fs::path target;
  std::string entry_path;  // as normalised from the package
  bool placed = false;
};

namespace {

using Pending = StagedMarkers::Item;

void discard(Pending& pending) {
  if (!pending.placed) ::unlinkat(pending.folder.get(), pending.temp_name.c_str(), 0);
  pending.placed = true;
}

std::atomic<std::uint64_t> temp_counter{0};

std::string temp_name_for(std::string_view final_name) {
  return fmt::format(".{}.vornw-{}-{}.part", final_name, ::getpid(), ++temp_counter);
}

// The pid in one of temp_name_for's names (".<name>.vornw-<pid>-<n>.part"), if it is one.
std::optional<pid_t> temp_name_owner(std::string_view name) {
  constexpr std::string_view kMark = ".vornw-", kEnd = ".part";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(kEnd)) return std::nullopt;
  const std::size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view tail = name.substr(mark + kMark.size(), name.size() - mark - kMark.size() - kEnd.size());
  const std::size_t dash = tail.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size()) return std::nullopt;
  const auto digits = [](std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(tail.substr(0, dash)) || !digits(tail.substr(dash + 1)) || dash > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(tail.substr(0, dash))));
}

// Removes what an unpacking killed midway left in this folder: the regular
// files under our temporary names whose process is gone. A live process's
// files and every other name stay.
void sweep_stale_temp_files(int folder) {
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> stale;
  while (const dirent* item = ::readdir(dir)) {
    const auto owner = temp_name_owner(item->d_name);
    if (!owner || *owner == ::getpid() || platform::is_process_alive(*owner)) continue;
    struct stat st {};
    if (::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) stale.emplace_back(item->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlinkat(folder, name.c_str(), 0);
}

struct Writer {
  int fd;
  std::uint64_t limit;  // the declared size: nothing past it reaches the disk
  std::uint64_t written = 0;  // every byte the entry produced, also past the limit
  std::uint32_t crc = 0;
  int error = 0;  // errno of a failed write

  // Error: the system's text.
  Status put(const unsigned char* data, std::size_t n) {
    const std::size_t keep =
        written >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - written));
    written += n;
    crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(keep)));
    std::size_t done = 0;
    while (done < keep) {
      const ssize_t w = ::write(fd, data + done, keep - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return fail(errno_text());
      }
      done += static_cast<std::size_t>(w);
    }
    return {};
  }
};

// The data of one entry into the writer. Errors: "读取 ZIP 数据失败: {}"
// (BadPackage), "写入解压文件失败: {}".
RunStatus copy_entry(int package, std::uint64_t offset, const ZipEntry& entry, Writer& out, std::vector<unsigned char>& chunk,
                  std::vector<unsigned char>& input) {
  std::uint64_t left = entry.compressed_size;
  if (entry.method == 0) {
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      const ssize_t got = ::pread(package, chunk.data(), n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail_as(FailureKind::BadPackage, fmt::format("读取 ZIP 数据失败: {}", errno_text()));
      }
      if (got == 0) break;  // the source is exhausted
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      if (auto w = out.put(chunk.data(), static_cast<std::size_t>(got)); !w) {
        return fail_as(write_failure_kind(out.error), fmt::format("写入解压文件失败: {}", w.error()));
      }
    }
    return {};
  }
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(fmt::format("读取 ZIP 数据失败: {}", "zlib init"));
  // Decoding goes on past the declared size (nothing more is written), so a
  // size that lies is reported with the bytes the entry really holds.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  bool ended = false;
  while (!ended) {
    if (stream.avail_in == 0) {
      if (left == 0) break;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
      const ssize_t got = ::pread(package, input.data(), n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail_as(FailureKind::BadPackage, fmt::format("读取 ZIP 数据失败: {}", errno_text()));
      }
      if (got == 0) break;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail_as(FailureKind::BadPackage,
                     fmt::format("读取 ZIP 数据失败: {}", stream.msg ? stream.msg : "invalid deflate stream"));
    }
    const std::size_t produced = chunk.size() - stream.avail_out;
    if (produced > 0) {
      if (auto w = out.put(chunk.data(), produced); !w) {
        return fail_as(write_failure_kind(out.error), fmt::format("写入解压文件失败: {}", w.error()));
      }
    } else if (rc == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
      break;
    }
  }
  return {};
}

Status publish_extract_progress(const framework::App& app, GameDeliveryState& state, std::string_view task_id,
                                std::uint32_t written, std::uint32_t files) {
  return update_and_publish(app, state, task_id, kTaskProgressEvent, [&](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    const double target = files == 0 ? 100.0 : 92.0 + 8.0 * written / files;
    t.progress_rate = std::min(std::max(t.progress_rate, target), 99.0);
    t.verify_state = DeliveryVerifyState::Passed;
    t.pipeline_stage = DeliveryPipelineStage::Install;
    t.verified_file_count = written;
    t.total_file_count = files;
    t.speed_bytes_per_sec.reset();
  });
}

}  // namespace

Result<std::string> file_md5_certutil(const fs::path& path) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail("certutil 未返回有效 MD5。");
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a longer read-ahead
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return fail("certutil 未返回有效 MD5。");
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("certutil 未返回有效 MD5。");
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool md5_matches(std::string_view computed, std::string_view expected) {
  return computed.size() == 32 && expected.size() == 32 && ascii_iequals(computed, expected);
}

std::string path_compare_key(const fs::path& path) {
  std::string key;
  bool first = true;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text == "/") text = "\\";
    if (text.empty()) continue;  // the empty name a trailing separator leaves
    if (!first) key += '/';
    key += ascii_lower(text);
    first = false;
  }
  return key;
}

std::optional<std::string> normalize_entry_name(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with('/') || text.find(':') != std::string::npos || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  bool any = false;
  for (const auto& part : split_path(text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (any) out += '/';
    out += part;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

Result<std::vector<ZipEntry>> read_zip_directory(const fs::path& package) {
  File file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(fmt::format("打开安装包失败 {}: {}", package.string(), errno_text()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return fail(fmt::format("读取安装包元信息失败 {}: {}", package.string(), errno_text()));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t window = std::min(size, kTailWindow);
  if (window < 22) return fail("安装包不是有效 ZIP：文件过小。");
  std::vector<unsigned char> tail(window);
  if (auto read = read_at(file.get(), size - window, tail.data(), window); !read) {
    return fail(fmt::format("读取 ZIP 末尾目录失败: {}", read.error()));
  }
  std::optional<std::uint64_t> end_pos;
  for (std::uint64_t pos = window - 22 + 1; pos-- > 0;) {
    if (le32(&tail[pos]) != kEndSignature) continue;
    if (pos + 22 + le16(&tail[pos + 20]) == window) {
      end_pos = pos;
      break;
    }
  }
  if (!end_pos) return fail("安装包不是有效 ZIP：未找到中央目录结束记录。");
  const unsigned char* end = &tail[*end_pos];
  std::uint64_t count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    const std::uint64_t record_at = size - window + *end_pos;
    if (record_at < 20) return fail("ZIP64 定位记录缺失。");
    unsigned char locator[20];
    if (auto read = read_at(file.get(), record_at - 20, locator, sizeof locator); !read) {
      return fail(fmt::format("读取 ZIP64 目录定位器失败: {}", read.error()));
    }
    if (le32(locator) != kLocatorSignature) return fail("ZIP64 定位记录无效。");
    const std::uint64_t end64_at = le64(locator + 8);
    if (auto seek = check_seek(end64_at); !seek) {
      return fail(fmt::format("定位 ZIP64 中央目录结束记录失败: {}", seek.error()));
    }
    unsigned char end64[56];
    if (auto read = read_at(file.get(), end64_at, end64, sizeof end64); !read) {
      return fail(fmt::format("读取 ZIP64 中央目录结束记录失败: {}", read.error()));
    }
    if (le32(end64) != kEnd64Signature) return fail("ZIP64 中央目录结束记录无效。");
    count = le64(end64 + 32);
    cd_size = le64(end64 + 40);
    cd_offset = le64(end64 + 48);
  }
  if (auto seek = check_seek(cd_offset); !seek) return fail(fmt::format("定位 ZIP 中央目录失败: {}", seek.error()));
  if (cd_size > 0xFFFFFFFFull) return fail("ZIP 中央目录过大，当前平台无法读取。");
  if (count > 0xFFFFFFFFull) return fail("ZIP 中央目录条目过多，当前平台无法读取。");
  // The directory must lie inside the package before any memory is taken for it.
  if (cd_offset > size || cd_size > size - cd_offset) {
    return fail("读取 ZIP 中央目录失败: unexpected end of file");
  }
  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (auto read = read_at(file.get(), cd_offset, cd.data(), cd.size()); !read) {
    return fail(fmt::format("读取 ZIP 中央目录失败: {}", read.error()));
  }
  std::vector<ZipEntry> entries;
  std::size_t pos = 0;
  while (cd.size() - pos >= 46 && entries.size() < count) {
    const unsigned char* r = &cd[pos];
    if (le32(r) != kCentralSignature) return fail(fmt::format("ZIP 中央目录损坏，偏移 {}。", pos));
    const std::uint16_t made_by = le16(r + 4);
    const std::uint16_t flags = le16(r + 8);
    const std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
    if (46 + name_len + extra_len + comment_len > cd.size() - pos) return fail("ZIP 中央目录条目长度异常。");
    ZipEntry entry;
    entry.method = le16(r + 10);
    entry.crc32 = le32(r + 16);
    entry.compressed_size = le32(r + 20);
    entry.uncompressed_size = le32(r + 24);
    entry.local_header_offset = le32(r + 42);
    const std::uint32_t external = le32(r + 38);
    if ((made_by >> 8) == 3) entry.unix_mode = external >> 16;
    const bool need_u = entry.uncompressed_size == 0xFFFFFFFF, need_c = entry.compressed_size == 0xFFFFFFFF,
               need_o = entry.local_header_offset == 0xFFFFFFFF;
    if (need_u || need_c || need_o) {
      const unsigned char* extra = r + 46 + name_len;
      std::size_t at = 0;
      while (at + 4 <= extra_len) {
        const std::uint16_t id = le16(extra + at), len = le16(extra + at + 2);
        if (at + 4 + len > extra_len) return fail("ZIP64 扩展字段长度异常。");
        if (id == 0x0001) {
          const unsigned char* v = extra + at + 4;
          std::size_t used = 0;
          auto take = [&](std::uint64_t& field, const char* missing) -> Status {
            if (used + 8 > len) return fail(missing);
            field = le64(v + used);
            used += 8;
            return {};
          };
          if (need_u) {
            if (auto t = take(entry.uncompressed_size, "ZIP64 扩展字段缺少未压缩大小。"); !t) return fail(t.error());
          }
          if (need_c) {
            if (auto t = take(entry.compressed_size, "ZIP64 扩展字段缺少压缩大小。"); !t) return fail(t.error());
          }
          if (need_o) {
            if (auto t = take(entry.local_header_offset, "ZIP64 扩展字段缺少本地头偏移。"); !t) return fail(t.error());
          }
          break;
        }
        at += 4 + len;
      }
    }
    const std::string decoded =
        decode_name(std::string_view(reinterpret_cast<const char*>(r + 46), name_len), flags & 0x0800);
    auto normalised = normalize_entry_name(decoded);
    const bool is_link = entry.unix_mode && (*entry.unix_mode & S_IFMT) == S_IFLNK;
    if (!normalised || is_link) return fail(fmt::format("ZIP 条目路径不安全：{}", decoded));
    entry.path = *normalised;
    entry.directory = decoded.ends_with('/') || decoded.ends_with('\\');
    entries.push_back(std::move(entry));
    pos += 46 + name_len + extra_len + comment_len;
  }
  if (entries.size() != count) {
    return fail(fmt::format("ZIP 中央目录条目数量不匹配，expected={}, actual={}", count, entries.size()));
  }
  return entries;
}

StagedMarkers::StagedMarkers() = default;
StagedMarkers::StagedMarkers(StagedMarkers&&) noexcept = default;
StagedMarkers& StagedMarkers::operator=(StagedMarkers&& other) noexcept {
  for (auto& item : items_) discard(item);
  install_dir_ = std::move(other.install_dir_);
  items_ = std::move(other.items_);
  return *this;
}
StagedMarkers::~StagedMarkers() {
  for (auto& item : items_) discard(item);
}

void StagedMarkers::add(Item item) { items_.push_back(std::move(item)); }

bool StagedMarkers::completes_game_folder() const {
  // The names as is_legacy_install_dir asks for them: Ardent.exe and
  // launcher.exe exactly, Config/serverlist.ini in any ASCII case.
  const auto staged = [&](auto matches) {
    for (const auto& item : items_) {
      if (!item.placed && matches(item.entry_path)) return true;
    }
    return false;
  };
  std::error_code ec;
  const bool ardent = staged([](const std::string& p) { return p == "Ardent.exe"; }) ||
                      fs::is_regular_file(install_dir_ / "Ardent.exe", ec);
  const bool launcher = staged([](const std::string& p) { return p == "launcher.exe"; }) ||
                        fs::is_regular_file(install_dir_ / "launcher.exe", ec);
  bool server_list = staged([](const std::string& p) { return ascii_lower(p) == "config/serverlist.ini"; });
  if (!server_list) {
    auto config = find_child_ignore_case(install_dir_, "Config", true);
    server_list = config && find_child_ignore_case(*config, "serverlist.ini", false);
  }
  return ardent && launcher && server_list;
}

std::optional<fs::path> StagedMarkers::staged_path(std::string_view entry_path) const {
  for (const auto& item : items_) {
    if (!item.placed && ascii_iequals(item.entry_path, entry_path)) return item.target.parent_path() / item.temp_name;
  }
  return std::nullopt;
}

RunStatus StagedMarkers::place() {
  for (auto& item : items_) {
    if (item.placed) continue;
    if (::renameat(item.folder.get(), item.temp_name.c_str(), item.folder.get(), item.final_name.c_str()) != 0) {
      const int err = errno;
      return fail_as(write_failure_kind(err), fmt::format("创建文件失败 {}: {}", item.target.string(), sys_error_text(err)));
    }
    item.placed = true;
  }
  return {};
}

#ifdef VORNW_TESTING
void set_free_space_for_testing(std::optional<std::uint64_t> bytes) {
  std::lock_guard guard(free_space_mutex);
  free_space_override = bytes;
}
#endif

RunResult<StagedMarkers> extract_package(const framework::App& app, GameDeliveryState& state,
                                         std::string_view task_id, const fs::path& package, const fs::path& install_dir,
                                         const CancelFlag& cancel_flag) {
  const auto bad_package = [](std::string text) { return fail_as(FailureKind::BadPackage, std::move(text)); };
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (!ec && !fs::is_directory(install_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return fail_as(write_failure_kind(ec.value()),
                   fmt::format("创建解压目录失败 {}: {}", install_dir.string(), sys_error_text(ec.value())));
  }
  // A package that cannot be opened is not known to be damaged; one that
  // opens and does not read as a ZIP is.
  File pkg(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!pkg) return fail(fmt::format("打开安装包失败 {}: {}", package.string(), errno_text()));
  auto entries = read_zip_directory(package);
  if (!entries) return bad_package(entries.error());

  std::uint32_t files = 0;
  std::uint64_t declared = 0;
  for (const auto& e : *entries) {
    if (e.directory) continue;
    if (files < std::numeric_limits<std::uint32_t>::max()) ++files;
    declared = e.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - declared
                   ? std::numeric_limits<std::uint64_t>::max()
                   : declared + e.uncompressed_size;
  }
  if (auto space = free_space(install_dir); space && declared > *space) {
    return fail_as(FailureKind::Final,
                   fmt::format("安装目录磁盘空间不足，解压需要 {} 字节，可用 {} 字节。", declared, *space));
  }

  if (auto announced = update_and_publish(app, state, task_id, kTaskProgressEvent,
                                          [&](DeliveryTaskEntry& entry) {
                                            auto& t = entry.task;
                                            t.progress_rate = std::max(t.progress_rate, 92.0);
                                            t.verify_state = DeliveryVerifyState::Passed;
                                            t.pipeline_stage = DeliveryPipelineStage::Install;
                                            t.verified_file_count = 0;
                                            t.total_file_count = files;
                                            t.speed_bytes_per_sec.reset();
                                          });
      !announced) {
    return fail(announced.error());
  }

  (void)::posix_fadvise(pkg.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // entries lie in directory order
  File root(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    const int err = errno;
    return fail_as(write_failure_kind(err), fmt::format("创建解压目录失败 {}: {}", install_dir.string(), sys_error_text(err)));
  }

  const std::string root_key = path_compare_key(install_dir);
  std::vector<unsigned char> chunk(kChunk), input(kInflateInput);
  StagedMarkers markers;  // dropped (their files removed) on every early return
  markers.install_dir_ = install_dir;
  const auto folder_failure = [&](const DirError& error, const ZipEntry& entry,
                                  const fs::path& folder) -> std::unexpected<RunFailure> {
    if (error.escape) return bad_package(fmt::format("ZIP 条目路径越界：{}", entry.path));
    if (error.file_part) return bad_package(fmt::format("ZIP 条目路径中的上级目录已是文件：{}", entry.path));
    return fail_as(write_failure_kind(error.err), fmt::format("创建目录失败 {}: {}", folder.string(), error.text));
  };
  std::uint32_t written = 0;
  auto last_publish = SteadyClock::now();
  File last_parent;
  std::string last_parent_key;
  std::set<std::string> swept;  // folders already cleared of an earlier run's temporary files

  for (const auto& entry : *entries) {
    if (auto cancelled = cancelled_error(cancel_flag)) return fail(*cancelled);
    if (entry.method != 0 && entry.method != 8) {
      return bad_package(fmt::format("不支持的 ZIP 压缩方式 {}：{}", entry.method, entry.path));
    }
    const fs::path target = install_dir / entry.path;
    const std::string key = path_compare_key(target);
    if (key != root_key && !key.starts_with(root_key + "/")) {
      return bad_package(fmt::format("ZIP 条目路径越界：{}", entry.path));
    }
    const auto parts = split_path(entry.path);
    if (entry.directory) {
      auto folder = open_folder_chain(root.get(), parts, parts.size(), true);
      if (!folder) return folder_failure(folder.error(), entry, target);
    } else {
      // Entries of one folder usually follow each other: its handle is kept.
      const std::string parent_key = entry.path.substr(0, entry.path.size() - parts.back().size());
      std::expected<File, DirError> folder = std::unexpected(DirError{});
      if (last_parent && last_parent_key == parent_key) {
        folder = File(::dup(last_parent.get()));
      } else {
        folder = open_folder_chain(root.get(), parts, parts.size() - 1, true);
        if (folder) {
          last_parent = File(::dup(folder->get()));
          last_parent_key = parent_key;
          if (swept.insert(parent_key).second) sweep_stale_temp_files(folder->get());
        }
      }
      if (!folder) return folder_failure(folder.error(), entry, target.parent_path());
      unsigned char local[30];
      if (auto seek = check_seek(entry.local_header_offset); !seek) {
        return bad_package(fmt::format("定位 ZIP 本地头失败 {}: {}", entry.path, seek.error()));
      }
      if (auto read = read_at(pkg.get(), entry.local_header_offset, local, sizeof local); !read) {
        return bad_package(fmt::format("读取 ZIP 本地头失败 {}: {}", entry.path, read.error()));
      }
      if (le32(local) != kLocalSignature) return bad_package(fmt::format("ZIP 本地头签名无效：{}", entry.path));
      const std::uint64_t data_at = entry.local_header_offset + 30 + le16(local + 26) + le16(local + 28);
      if (auto seek = check_seek(data_at); !seek) {
        return bad_package(fmt::format("定位 ZIP 条目数据失败 {}: {}", entry.path, seek.error()));
      }
      Pending pending{std::move(*folder), temp_name_for(parts.back()), parts.back(), target, entry.path};
      File out(::openat(pending.folder.get(), pending.temp_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!out) {
        const int err = errno;
        pending.placed = true;  // nothing was created
        return fail_as(write_failure_kind(err), fmt::format("创建文件失败 {}: {}", target.string(), sys_error_text(err)));
      }
      Writer writer{out.get(), entry.uncompressed_size};
      auto copied = copy_entry(pkg.get(), data_at, entry, writer, chunk, input);
      if (!copied) {
        discard(pending);
        return std::unexpected(copied.error());
      }
      if (entry.unix_mode && (*entry.unix_mode & 0111)) {
        ::fchmod(out.get(), static_cast<mode_t>(0644 | (*entry.unix_mode & 0111 & 0755)));
      }
      out = File();
      if (writer.written != entry.uncompressed_size) {
        discard(pending);
        return bad_package(fmt::format("ZIP 条目解压大小不匹配 {} local={}, expected={}", entry.path, writer.written,
                                       entry.uncompressed_size));
      }
      if (entry.crc32 != 0 && entry.crc32 != writer.crc) {
        discard(pending);
        return bad_package(fmt::format("ZIP 条目 CRC 校验失败 {} local={:08x}, expected={:08x}", entry.path,
                                       writer.crc, entry.crc32));
      }
      if (is_marker_file(entry.path)) {
        markers.add(std::move(pending));
      } else if (::renameat(pending.folder.get(), pending.temp_name.c_str(), pending.folder.get(),
                            pending.final_name.c_str()) != 0) {
        const int err = errno;
        discard(pending);
        return fail_as(write_failure_kind(err), fmt::format("创建文件失败 {}: {}", target.string(), sys_error_text(err)));
      } else {
        pending.placed = true;
      }
      if (written < std::numeric_limits<std::uint32_t>::max()) ++written;
    }
    const auto at = SteadyClock::now();
    if (at - last_publish >= std::chrono::seconds(1) || written == files) {
      if (auto published = publish_extract_progress(app, state, task_id, written, files); !published) {
        return fail(published.error());
      }
      last_publish = at;
    }
  }
  return markers;
}

}  // namespace vornw::shell
