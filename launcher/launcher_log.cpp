#include "launcher/launcher_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"
#include "launcher/paths.h"
#include "platform/append_file.h"
#include "platform/code_page.h"
#include "platform/known_folders.h"
#include "platform/named_objects.h"

namespace vornw::launcher {
namespace {

constexpr const char* kRule = "--------------------------------------\n";  // 38 hyphens

std::tm local_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(vornw::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Whether a failure says that the folder takes no file: read-only, refused,
// full. A link, a FIFO or a file in the log's place is no such failure: that
// log stays silent.
bool folder_takes_nothing(const std::string& error) {
  for (int code : {EROFS, EACCES, EPERM, ENOSPC, EDQUOT}) {
    if (error == sys_error_text(code)) return true;
  }
  return false;
}

}  // namespace

_tstringA LauncherFallbackFolder() {
  const auto data = platform::program_data_dir();
  if (!data || data->empty()) return {};
  return _tstringA(platform::utf8_to_ansi((*data / "Vorn.net").string())) + "/";
}

std::vector<_tstringA> LauncherFallbackFolders() {
  std::vector<_tstringA> folders;
  if (_tstringA data = LauncherFallbackFolder(); !data.empty()) folders.push_back(data);
  if (const auto runtime = platform::runtime_dir()) {
    folders.push_back(_tstringA(platform::utf8_to_ansi((*runtime / "launcher").string())) + "/");
  }
  return folders;
}

LauncherLog::LauncherLog(const _tstringA& folder, std::optional<_tstringA> fallback)
    : fallbacks_(fallback ? std::vector<_tstringA>{*fallback} : LauncherFallbackFolders()) {
  std::lock_guard lock(mutex_);
  // A Log folder that could not be made leaves the file missing.
  const auto unusable = [&] { return folder_takes_nothing(open_error_) || open_error_ == sys_error_text(ENOENT); };
  if (!open_in(folder) && !(unusable() && fall_back())) return;
  write_raw(std::string("\n") + kRule);
  write_line("Open the log file");
}

bool LauncherLog::open_in(const _tstringA& folder) {
  std::tm tm = local_now();
  _tstringA file = folder;
  _tstringA date;
  date.Format(3, "%d-%d-%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  file += "Log/launcher-";
  file += date;
  file += ".l";
  CreateFolderPath(file);
  path_ = NativePath(file).string();
  // As the shell's logger opens its file: a link planted in the file's place
  // is not followed, and only a regular file is written.
  auto opened = platform::open_for_append(path_);
  if (!opened) {
    open_error_ = opened.error();
    return false;
  }
  fd_ = *opened;
  failed_ = false;
  return true;
}

// Moves on to the next fallback folder: true when one was tried and opened;
// false, with the file closed, when none is left. A folder that fails is
// passed over at the next call.
bool LauncherLog::fall_back() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  while (next_fallback_ < fallbacks_.size()) {
    const _tstringA& folder = fallbacks_[next_fallback_++];
    if (folder.empty()) continue;
    if (open_in(folder)) return true;
    if (!(folder_takes_nothing(open_error_) || open_error_ == sys_error_text(ENOENT))) return false;
  }
  return false;
}

LauncherLog::~LauncherLog() {
  Close();
}

bool LauncherLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void LauncherLog::write_raw(const std::string& bytes) {
  if (fd_ < 0 || failed_) return;
  const auto appended = platform::append_bytes(fd_, bytes);
  if (appended) return;
  // The program folder takes no more: the rest goes to the fallback folder.
  if (folder_takes_nothing(appended.error()) && fall_back() && platform::append_bytes(fd_, bytes)) return;
  failed_ = true;
}

void LauncherLog::WriteLine(const char* text) {
  std::lock_guard lock(mutex_);
  write_line(text);
}

void LauncherLog::write_line(const char* text) {
  if (fd_ < 0) return;
  std::tm tm = local_now();
  char stamp[260];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = "[";
  line += stamp;
  line += "]:";
  if (text != nullptr) line += text;
  line += '\n';
  // One write per line, so lines of other processes appending to the same file never cut into it.
  write_raw(line);
}

void LauncherLog::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  write_line("Close the log file");
  write_raw(kRule);
  ::close(fd_);
  fd_ = -1;
}

LauncherLog& GetLauncherLog() {
  // Never destroyed: a worker thread still logging at exit meets a closed log,
  // not a destroyed one.
  static LauncherLog* log = [] {
    auto* created = new LauncherLog(GetModuleFolder());
    std::atexit([] { GetLauncherLog().Close(); });
    return created;
  }();
  return *log;
}

void LogPrintf(const char* format, ...) {
  char buffer[1000];
  buffer[0] = '\0';
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
  va_end(args);
  GetLauncherLog().WriteLine(buffer);
}

}  // namespace vornw::launcher
