#pragma once
// File routines shared by the update engine's steps: names from the servers'
// lists, digests, reading downloaded copies, writing installed files whole
// (always through platform::write_file_atomic_steps), killed writers'
// temporaries and the temporary update folder. Failures are returned, never
// left in errno.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/tstring.h"

namespace vornw::launcher {

// Whether a relative name from a server list stays inside the folder it is
// joined to: not absolute, no drive, no ".." climbing above the folder, and
// naming something below it.
bool NameStaysInside(const std::string& name);

// VerifyFileMd5, except that an empty file (or one unpacking to nothing)
// passes with the empty content's digest.
bool CheckFileMd5(const _tstringA& path, const _tstringA& expected);

// The whole content of a regular file, read without following a link; false
// for anything else or a failed read.
bool ReadLocalFile(const _tstringA& path, std::string& bytes);

// The lower-case MD5 text of the bytes.
_tstringA Md5Text(std::string_view bytes);

// The mode of a new installed file: 0755 when its content is a program (the
// ELF magic or "#!"), the lists carrying no mode; else platform's
// kNewFileMode. A replaced file keeps its own mode.
unsigned InstalledFileMode(std::string_view bytes);

// Replaces the file whole with platform::write_file_atomic_steps (a
// temporary file beside it, flushed, renamed over it; a link, a folder or a
// read-only file in its place refused); a new file gets `new_file_mode`.
// 0, or the system's error number of the failure (32 for a file in use).
std::uint32_t ReplaceWholeFile(const _tstringA& target, std::string_view bytes, unsigned new_file_mode);

// Whether a write failed because the disk takes nothing more: full (also
// over quota) or read-only.
bool IsDiskUnwritable(std::uint32_t code);

// What the launcher was doing when a write failed.
enum class DiskAction { install, download, update };
// The box text of a failed write, the cause in words and the folder beside
// the system's error number: "平台文件安装失败：磁盘空间不足（<folder>），错误代码：28"
// (install), "平台文件下载失败：…" (download), "平台无法更新：…" (an update that
// cannot begin).
_tstringA DiskFailureText(DiskAction action, std::uint32_t code, const _tstringA& folder);

// Whether files can be written in the folder (made first when missing): an
// unnamed file of one byte is written there and dropped. 0, or the system's
// error number (EROFS for a read-only disk, ENOSPC for a full one).
std::uint32_t ProbeFolderWritable(const _tstringA& folder);

// Installs the bytes as the target: its folders made and its read-only state
// cleared first, then ReplaceWholeFile; a target in use (32) is moved aside as
// target + seconds since 1970 + ".bak" before the next attempt, up to 10
// attempts `retry_delay` apart; any other failure ends it at once. 0, or the
// error number of the last attempt.
std::uint32_t WriteInstalledFile(const _tstringA& target, std::string_view bytes, unsigned new_file_mode,
                                 std::chrono::milliseconds retry_delay);

// Unpacks a compressed update file's data into the target as
// WriteInstalledFile does, with `mode` (none: the mode InstalledFileMode
// gives), when the unpacked bytes have the digest `expected_md5` (empty: any
// digest). 0, EINVAL for data that does not unpack or has another digest
// (nothing written), or WriteInstalledFile's error number.
std::uint32_t UncompressFile(const _tstringA& target, const unsigned char* data, std::uint32_t length,
                             std::uint32_t unpacked_size,
                             std::chrono::milliseconds retry_delay = std::chrono::seconds(1),
                             const _tstringA& expected_md5 = {}, std::optional<unsigned> mode = std::nullopt);
// UncompressFile on the whole bytes of a compressed update file (its header
// and its data); EINVAL for bytes shorter than the header.
std::uint32_t UncompressFile(const _tstringA& target, std::string_view file_bytes, std::chrono::milliseconds retry_delay,
                             const _tstringA& expected_md5, std::optional<unsigned> mode = std::nullopt);

// Whether a file name is a temporary of the engine's former writer, which
// earlier launchers may have left: the target's name, ".new-" and six
// letters or digits.
bool IsReplaceTemporaryName(std::string_view name);
// Removes the temporaries that killed writers left in the folders (each
// folder itself, not below it): those of platform::write_file_atomic whose
// writer is gone, and the former writer's; nothing while the installing copy
// of `program_folder` runs, whose writes the latter may be.
void RemoveStaleTemporaries(const _tstringA& program_folder, const std::vector<_tstringA>& folders);

// Removes the file (or a link in its place, never a folder); a missing one is
// no error.
void RemoveLocalFile(const _tstringA& path);

// Empties a folder tree: files (but those whose path holds ".err", ".log" or
// "NewIncCfg.xml") are deleted, links removed without being followed, then
// the folder itself is removed when it became empty.
void CleanFolder(const _tstringA& folder);
// Creates the folders of a file path; false for an empty path.
bool EnsureFileFolder(const _tstringA& path);

// An ftp:// URL with its password replaced by "***", for the log.
_tstringA MaskUrlPassword(const _tstringA& url);

}  // namespace vornw::launcher
