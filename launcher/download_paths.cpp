/*
 * Prepares both ends of a download: the local folder and file, and the URL. For the local side the
 * order is FolderOfPath, CreateFolderTree, ClearReadOnly, then OpenLocalFileForWriting. The URL
 * functions step over two-byte characters whole, since a trail byte can have the value of an ASCII
 * character.
 */
#include "launcher/download_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/paths.h"
#include "platform/no_follow.h"

namespace vornw::launcher {

_tstringA FolderOfPath(const _tstringA& path) {
  _tstringA text = path;
  text.Replace('/', '\\');
  std::ptrdiff_t last = text.ReverseFind('\\');
  if (last < 0) return {};
  return text.Left(static_cast<std::size_t>(last));
}

bool CreateFolderTree(const _tstringA& folder) {
  if (folder.empty()) return false;
  _tstringA text = folder;
  text.Replace('/', '\\');
  if (text.back() != '\\') text += '\\';
  // The outcome of the creation isn't looked at here; the stat below decides.
  CreateFolderPath(text);
  struct stat st;
  return ::stat(NativePath(text).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ClearReadOnly(const _tstringA& path) {
  const auto native = NativePath(path);
  struct stat st;
  // lstat sees a link as a link, so the chmod, which would follow it, is never reached for one.
  if (::lstat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

int OpenLocalFileForWriting(const _tstringA& path, bool truncate) {
  auto fd = platform::open_regular_file(NativePath(path), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  return fd ? fd->release() : -1;
}

_tstringA SlashUrl(const _tstringA& url) {
  _tstringA text = url;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // In code page 932 the bytes 83 5C are one character; changing its 5C to "/" would destroy it.
    if (IsAnsiLeadByte(c) && i + 1 < text.size()) {
      ++i;
    } else if (c == '\\') {
      text[i] = '/';
    }
  }
  return text;
}

std::string EncodeUrlForTransfer(const _tstringA& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  auto encode = [&](unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c >= 0x80) {
      encode(c);
      // The trail byte is encoded even below 0x80, so 83 5C becomes %83%5C. A "%" already in the
      // URL is passed on unchanged.
      if (IsAnsiLeadByte(c) && i + 1 < url.size()) encode(static_cast<unsigned char>(url[++i]));
    } else if (c == ' ') {
      encode(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vornw::launcher
