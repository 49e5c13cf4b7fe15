#pragma once
// The ZIP (ZIP64) reader of the game package: the central directory as a
// list of entries, and one entry's data, stored or deflated, checked against
// its declared size and CRC-32. Bytes in, entries and data out: the reader
// writes nothing and knows nothing of tasks or folders.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornw::shell {

// What went wrong with the package, for a caller that decides what to do
// with it (drop it, try again, give up).
enum class ZipFailureKind {
  damaged,     // the bytes do not read as this ZIP (a bad record, an unsafe name, a wrong size or CRC)
  unreadable,  // the file could not be opened or read
  resource,    // the decoder could not be set up
  sink,        // the receiver of the data refused it (`error` says why)
};
struct ZipFailure {
  ZipFailureKind kind;
  std::string text;  // what the task shows
  int error = 0;     // the receiver's errno, for `sink`
};
template <class T>
using ZipResult = std::expected<T, ZipFailure>;

// One central-directory entry.
struct ZipEntry {
  std::string path;  // normalised
  bool directory = false;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::optional<std::uint32_t> unix_mode;  // st_mode bits of an entry made on Unix
};

// The parts of a "/"-separated path, empty ones kept ("a//b" gives "a", "", "b").
std::vector<std::string> split_entry_path(std::string_view path);

// The relative path of an entry name ("\" as "/", "." and empty parts
// dropped); none when unsafe (absolute, ":", NUL, "..", nothing left).
std::optional<std::string> normalize_entry_name(std::string_view name);

// The central directory of a package. Errors (damaged unless said): the texts
// of the reading steps ("打开安装包失败 {path}: {}" and "读取安装包元信息失败 {path}: {}",
// unreadable; "安装包不是有效 ZIP：文件过小。", "ZIP 中央目录损坏，偏移 {n}。", …).
ZipResult<std::vector<ZipEntry>> read_zip_directory(const std::filesystem::path& package);

// Where the entry's data begins in the open package (behind its local
// header). Errors: "定位 ZIP 本地头失败 {path}: {}", "读取 ZIP 本地头失败 {path}: {}",
// "ZIP 本地头签名无效：{path}", "定位 ZIP 条目数据失败 {path}: {}" (damaged).
ZipResult<std::uint64_t> zip_entry_data_offset(int package, const ZipEntry& entry);

// Receives the data of an entry in pieces; an errno refuses the rest.
using ZipDataSink = std::function<std::expected<void, int>(const unsigned char* data, std::size_t size)>;

// Reads entries' data out of one open package, with buffers kept for all of
// them (a 1 MiB chunk, a 32 KiB DEFLATE input).
class ZipEntryReader {
 public:
  explicit ZipEntryReader(int package);

  // Streams the entry's data, starting at `data_at`, to the sink: at most its
  // compressed size is read, stored or decoded as raw DEFLATE, and nothing
  // past its declared size reaches the sink. Then the checks: the bytes the
  // entry really holds against the declared size, the CRC-32 of the bytes
  // given to the sink against the directory's (unless that is 0). Errors:
  // "读取 ZIP 数据失败: {}" (unreadable for a failed read, damaged for a bad stream,
  // resource when the decoder cannot start), "写入解压文件失败: {}" (sink),
  // "ZIP 条目解压大小不匹配 {path} local={n}, expected={n}",
  // "ZIP 条目 CRC 校验失败 {path} local={crc}, expected={crc}" (damaged).
  ZipResult<void> read(const ZipEntry& entry, std::uint64_t data_at, const ZipDataSink& sink);

 private:
  int package_;
  std::vector<unsigned char> chunk_, input_;
};

}  // namespace vornw::shell
