#pragma once
// File routines shared by the update engine's steps: names from the servers'
// lists, digests, reading downloaded copies, writing installed files whole,
// killed writers' temporaries and the temporary update folder.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// Writes the bytes over the target whole, its folders made first; a target in
// use (32) is moved aside as target + seconds since 1970 + ".bak" before the
// next attempt; up to 10 attempts, `retry_delay` apart. False after the
// tenth, errno holding the system's code of the last failure.
bool WriteInstalledFile(const _tstringA& target, std::string_view bytes, std::chrono::milliseconds retry_delay);

// Unpacks a compressed update file's data into the target, replacing it
// whole as WriteInstalledFile does.
bool UncompressFile(const _tstringA& target, const unsigned char* data, std::uint32_t length,
                    std::uint32_t unpacked_size, std::chrono::milliseconds retry_delay = std::chrono::seconds(1));

// Replaces the file whole: a temporary file beside it, flushed to disk, then
// renamed over it. The old file's mode is kept; content starting with the ELF
// magic or "#!" is made executable. 0, or the system's code of the failure
// (32 for a file in use).
int ReplaceFileWhole(const _tstringA& target, std::string_view bytes);

// Whether a file name is one of ReplaceFileWhole's temporaries: the target's
// name, ".new-" and six letters or digits.
bool IsReplaceTemporaryName(std::string_view name);
// Removes ReplaceFileWhole's temporaries below the folder, left by writers
// that were killed; nothing while the installing copy runs, whose writes
// they may be.
void RemoveStaleTemporaries(const _tstringA& folder);

// Empties a folder tree: files (but those whose path holds ".err", ".log" or
// "NewIncCfg.xml") are deleted, links removed without being followed, then
// the folder itself is removed when it became empty.
void CleanFolder(const _tstringA& folder);
// Creates the folders of a file path; false for an empty path.
bool EnsureFileFolder(const _tstringA& path);

// An ftp:// URL with its password replaced by "***", for the log.
_tstringA MaskUrlPassword(const _tstringA& url);

}  // namespace vornw::launcher
