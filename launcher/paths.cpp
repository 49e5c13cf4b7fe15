/*
 * Converts launcher paths between the ANSI code page and the file system's UTF-8, and makes the
 * folders that lead to a file.
 */
#include "launcher/paths.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/code_page.h"
#include "platform/known_folders.h"

namespace vornw::launcher {

_tstringA GetModuleFolder() {
  auto dir = platform::program_dir();
  if (!dir) return {};
  std::string text = platform::utf8_to_ansi(dir->string());
  if (text.empty()) return {};
  if (text.back() != '/') text += '/';
  return text;
}

bool CreateFolderPath(const _tstringA& path) {
  std::string native = NativePath(path).string();
  // For "a/b/c.txt" this makes "a" and then "a/b", since mkdir needs the parent to exist first.
  for (std::size_t pos = native.find('/'); pos != std::string::npos; pos = native.find('/', pos + 1)) {
    if (pos == 0) continue;  // the root
    ::mkdir(native.substr(0, pos).c_str(), 0777);
  }
  return true;
}

std::filesystem::path NativePath(const std::string& ansi_path) {
  std::string text = platform::ansi_to_utf8(ansi_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return std::filesystem::path(text);
}

}  // namespace vornw::launcher
