// File routines of the update engine's steps: names from the servers' lists
// kept inside their folder, digests, reading downloaded copies, writing
// installed files whole (unpacked first when compressed), removing killed
// writers' temporaries, and emptying the temporary update folder.
//
// Every file is written whole through platform::write_file_atomic_steps.
//
// Errors: ReplaceWholeFile, WriteInstalledFile and UncompressFile return the
// system's error number of the failure (32 for a file in use, EINVAL for data
// that does not unpack), 0 on success; ReadLocalFile gives false for anything
// but a readable regular file.
#include "launcher/update_file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "launcher/download_paths.h"
#include "launcher/launcher_log.h"
#include "launcher/md5.h"
#include "launcher/paths.h"
#include "launcher/update_file.h"
#include "platform/atomic_file.h"
#include "platform/no_follow.h"
#include "platform/stale_temporaries.h"

namespace vornw::launcher {

_tstringA MaskUrlPassword(const _tstringA& url) {
  if (!url.starts_with("ftp://")) return url;
  const std::size_t start = 6;
  const std::size_t slash = url.find('/', start);
  const std::size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return _tstringA(url.substr(0, colon + 1) + "***" + url.substr(at));
}

bool NameStaysInside(const std::string& name) {
  if (name.empty() || name.front() == '\\' || name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return depth > 0;
}

bool CheckFileMd5(const _tstringA& path, const _tstringA& expected) {
  // An empty file (or one that unpacks to nothing) has a digest too.
  static const char* const kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  if (expected == kEmptyMd5) {
    std::error_code ec;
    const auto native = NativePath(path);
    if (!std::filesystem::is_regular_file(native, ec)) return false;
    if (!IsCompressedName(path)) return std::filesystem::file_size(native, ec) == 0 && !ec;
    const auto unpacked = ReadUpdateFile(path);
    return unpacked.has_value() && unpacked->empty();
  }
  return VerifyFileMd5(path, expected);
}

namespace {

constexpr int kFileInUse = 32;

int system_code(int error) { return error == ETXTBSY || error == EBUSY ? kFileInUse : error; }

}  // namespace

bool IsDiskUnwritable(std::uint32_t code) { return code == ENOSPC || code == EDQUOT || code == EROFS; }

_tstringA DiskFailureText(DiskAction action, std::uint32_t code, const _tstringA& folder) {
  const char* cause = "系统错误";
  switch (code) {
    case ENOSPC: cause = "磁盘空间不足"; break;
    case EDQUOT: cause = "磁盘配额已满"; break;
    case EROFS: cause = "程序目录只读"; break;
    case EACCES:
    case EPERM: cause = "程序目录无写入权限"; break;
    case EIO: cause = "磁盘读写错误"; break;
    case ENOENT: cause = "文件不存在"; break;
    case EINVAL: cause = "更新文件缺失或损坏"; break;
    default: break;
  }
  const char* head = action == DiskAction::install    ? "平台文件安装失败"
                     : action == DiskAction::download ? "平台文件下载失败"
                                                      : "平台无法更新";
  _tstringA text = _tstringA(head) + "：" + cause;
  if (!folder.empty()) text += _tstringA("（") + folder + "）";
  _tstringA number;
  number.Format(1, "，错误代码：%u", static_cast<unsigned>(code));
  return text + number;
}

std::uint32_t ProbeFolderWritable(const _tstringA& folder) {
  const std::filesystem::path native = NativePath(folder);
  std::error_code ec;
  std::filesystem::create_directories(native, ec);
  if (ec) return static_cast<std::uint32_t>(ec.value());
  int fd = ::open(native.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string named;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, removed at once.
    named = (native / ".write-probe-XXXXXX").string();
    fd = ::mkostemp(named.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(named.c_str());
  }
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  // A full disk refuses the byte itself: space is taken when it is written.
  int error = 0;
  for (;;) {
    const ssize_t n = ::write(fd, "p", 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    break;
  }
  ::close(fd);
  return static_cast<std::uint32_t>(error);
}

bool ReadLocalFile(const _tstringA& path, std::string& bytes) {
  bytes.clear();
  auto file = platform::open_regular_file(NativePath(path), O_RDONLY);
  if (!file) return false;
  bool ok = true;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(file->get(), block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return ok;
}

_tstringA Md5Text(std::string_view bytes) {
  CMD5Checksum md5;
  md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return Md5ToHex(md5.Final());
}

unsigned InstalledFileMode(std::string_view bytes) {
  return bytes.starts_with("\x7f" "ELF") || bytes.starts_with("#!") ? 0755 : platform::kNewFileMode;
}

std::uint32_t ReplaceWholeFile(const _tstringA& target, std::string_view bytes, unsigned new_file_mode) {
  const auto written = platform::write_file_atomic_steps(NativePath(target), bytes, new_file_mode);
  if (written) return 0;
  return static_cast<std::uint32_t>(system_code(written.error().error != 0 ? written.error().error : EIO));
}

std::uint32_t WriteInstalledFile(const _tstringA& target, std::string_view bytes, unsigned new_file_mode,
                                 std::chrono::milliseconds retry_delay) {
  EnsureFileFolder(target);
  // An installed file replaces a read-only one, as the attribute is cleared
  // before the copy.
  ClearReadOnly(target);
  std::uint32_t code = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    code = ReplaceWholeFile(target, bytes, new_file_mode);
    if (code == 0) {
      LogPrintf("文件: %s 更新成功 ", target.c_str());
      LogPrintf("%s", "UncompressFile3495.");
      LogPrintf("%s", "UncompressFile3502.");
      return 0;
    }
    LogPrintf("文件: %s 更新错误，错误代码：%u ", target.c_str(), static_cast<unsigned>(code));
    // Only a file in use may be free a moment later; a full or read-only
    // disk, a folder in the way or a refused write stay as they are.
    if (code != kFileInUse) return code;
    {
      const _tstringA backup = target + _tstringA(std::to_string(static_cast<long long>(std::time(nullptr)))) + ".bak";
      LogPrintf("正在对原文件改名并重试。: %s -> %s", target.c_str(), backup.c_str());
      if (::rename(NativePath(target).c_str(), NativePath(backup).c_str()) != 0) {
        LogPrintf("重命名文件失败: %s -> %s", target.c_str(), backup.c_str());
      }
    }
    std::this_thread::sleep_for(retry_delay);
  }
  LogPrintf("UncompressFile3480.%s", target.c_str());
  return code;
}

bool IsReplaceTemporaryName(std::string_view name) {
  const std::size_t mark = name.rfind(".new-");
  if (mark == std::string_view::npos || mark == 0 || name.size() != mark + 5 + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark + 5), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void RemoveStaleTemporaries(const _tstringA& program_folder, const std::vector<_tstringA>& folders) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The installing copy of this folder may be writing its own right now.
  const fs::path copy = NativePath(program_folder + "launcher.old.exe");
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    std::error_code link_error;
    if (fs::read_symlink(proc->path() / "exe", link_error) == copy) return;
  }
  std::vector<fs::path> seen;
  for (const _tstringA& folder : folders) {
    fs::path native = NativePath(folder).lexically_normal();
    if (native.has_filename() == false) native = native.parent_path();
    if (std::find(seen.begin(), seen.end(), native) != seen.end()) continue;
    seen.push_back(native);
    platform::remove_stale_temporaries(native);
    ec.clear();
    for (fs::directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_error;
      if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
      const fs::path path = it->path();
      if (!IsReplaceTemporaryName(path.filename().string())) continue;
      std::error_code removed;
      if (fs::remove(path, removed)) LogPrintf("DeleteFile:%s", path.string().c_str());
    }
  }
}

std::uint32_t UncompressFile(const _tstringA& target, const unsigned char* data, std::uint32_t length,
                             std::uint32_t unpacked_size, std::chrono::milliseconds retry_delay,
                             const _tstringA& expected_md5, std::optional<unsigned> mode) {
  const auto unpacked = UnpackUpdateData(data, length, unpacked_size);
  if (!unpacked) {
    LogPrintf("%s", "UncompressFile3441.");
    LogPrintf("%s", "UncompressFile3444.");
    return EINVAL;
  }
  // Only the bytes the list names are installed.
  if (!expected_md5.empty() && Md5Text(*unpacked) != expected_md5) return EINVAL;
  return WriteInstalledFile(target, *unpacked, mode.value_or(InstalledFileMode(*unpacked)), retry_delay);
}

std::uint32_t UncompressFile(const _tstringA& target, std::string_view file_bytes, std::chrono::milliseconds retry_delay,
                             const _tstringA& expected_md5, std::optional<unsigned> mode) {
  const auto unpacked_size = PackedHeaderSize(file_bytes);
  if (!unpacked_size) return EINVAL;
  return UncompressFile(target, reinterpret_cast<const unsigned char*>(file_bytes.data()) + 4,
                        static_cast<std::uint32_t>(file_bytes.size() - 4), *unpacked_size, retry_delay, expected_md5,
                        mode);
}

void RemoveLocalFile(const _tstringA& path) { ::unlink(NativePath(path).c_str()); }

bool EnsureFileFolder(const _tstringA& path) {
  if (path.empty()) return false;
  CreateFolderPath(path);
  return true;
}

void CleanFolder(const _tstringA& folder) {
  const std::string native = NativePath(folder).string();
  if (DIR* dir = ::opendir(native.c_str())) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
      const _tstringA path = folder + "//" + name;
      const std::string p = NativePath(path).string();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        CleanFolder(path);
        continue;
      }
      // A link is removed itself; what it points to is never touched.
      if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
      if (path.find(".err") != std::string::npos || path.find(".log") != std::string::npos ||
          path.find("NewIncCfg.xml") != std::string::npos) {
        continue;
      }
      ::unlink(p.c_str());
      LogPrintf("DeleteFile:%s", path.c_str());
    }
  }
  ::rmdir(native.c_str());
  LogPrintf("RemoveDirectory:%s", folder.c_str());
}

}  // namespace vornw::launcher
