#pragma once
// The launcher's daily log file: <launcher folder>/Log/launcher-<y>-<m>-<d>.l,
// the date without leading zeros and taken once when the log opens. Lines
// read "[YYYY-MM-DD hh:mm:ss]:text" in local time; every start appends a blank
// line, a rule of 38 hyphens and "Open the log file", and the end of the run
// "Close the log file" and the rule. Texts are written byte for byte.
// A program folder that cannot take the log (read-only, full) sends it to the
// fallback folder: <ProgramData>/Vorn.net/ (the same Log/launcher-... file),
// and when that takes none either, to the session's runtime folder
// (platform::runtime_dir(), its launcher/ folder).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/tstring.h"

namespace vornw::launcher {

class LauncherLog {
 public:
  // Opens the day's file below `folder` (a folder text ending in a separator),
  // creating the Log folder, and writes the opening banner. When it cannot be
  // opened, or a write to it fails, the log goes on in the same file below
  // `fallback` (none: LauncherFallbackFolders(), each in turn); when that
  // fails too the log is silent for the rest of its life, without any error.
  explicit LauncherLog(const _tstringA& folder, std::optional<_tstringA> fallback = std::nullopt);
  // Close(), then releases the file.
  ~LauncherLog();
  LauncherLog(const LauncherLog&) = delete;
  LauncherLog& operator=(const LauncherLog&) = delete;

  // Writes one timestamped line, whole, under the log's lock. Lines after a
  // failed write, or while the file is closed, are dropped.
  void WriteLine(const char* text);
  // Writes the closing banner and closes the file; later lines are dropped.
  void Close();

  // The full path of the day's file (native form).
  const std::string& Path() const { return path_; }
  bool IsOpen() const;

 private:
  // All under mutex_.
  bool open_in(const _tstringA& folder);
  bool fall_back();
  void write_raw(const std::string& bytes);
  void write_line(const char* text);

  std::vector<_tstringA> fallbacks_;
  std::size_t next_fallback_ = 0;
  std::string open_error_;

  mutable std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
};

// The folder the log falls back to: <ProgramData>/Vorn.net/ with a trailing
// separator; empty without a program-data folder.
_tstringA LauncherFallbackFolder();
// The folders the log falls back to, in turn: LauncherFallbackFolder(), then
// the runtime folder's launcher/ (those that can be named).
std::vector<_tstringA> LauncherFallbackFolders();

// The process's log, opened below GetModuleFolder() by the first call; its
// closing banner is written when the process exits normally.
LauncherLog& GetLauncherLog();

// Formats printf-style (output cut to its first 999 bytes) and writes the text
// as one line of the process's log. A finished text goes in as LogPrintf("%s", text).
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vornw::launcher
