#pragma once
// The shell's JSON-lines file logger and the bodies of the two diagnostics
// commands. With the debug switch of linknode.cfg on, every entry is appended
// as one line to "vornw-platform-YYYYMMDD.jsonl" (UTC date) in the log folder;
// with it off, nothing is stored. The logger prints nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "shell/records/argument_records.h"
#include "shell/records/reply_records.h"

namespace vornw::shell {

// A day's file stops below this size: once the next entry would pass it less
// the room of one last line, that line (a warning of "platform.log" with the
// message kLogFileFullMessage and details {file, limit_bytes}) is written and
// every later entry of the day is refused with "写入日志文件失败 {}: " +
// kLogFileFullText (write_log drops it).
inline constexpr std::uint64_t kLogFileLimit = 64ull * 1024 * 1024;
inline constexpr const char* kLogFileFullMessage = "今日日志文件已达 64 MiB 上限，今日其余日志不再写入。";
inline constexpr const char* kLogFileFullText = "今日日志文件已达上限";

// The entries, the argument of `diagnostics_write_log` and the reply of
// `diagnostics_log_file_info` are the record layer's DiagnosticLogEntry,
// WriteDiagnosticLogRequest and DiagnosticLogFileInfo.

// "info", "warning" or "error".
std::string_view diagnostic_log_level_name(DiagnosticLogLevel level);

// Records an entry when the debug switch is on; never reports a failure. With
// the switch off it returns at once and the details are dropped.
void write_log(DiagnosticLogLevel level, std::string_view category, std::string_view message,
               std::optional<nlohmann::json> details = std::nullopt);

// Builds the entry (category trimmed and cut to 120 characters, "platform" when
// empty; message to 2000, "log" when empty) and, with the debug switch on,
// appends it to today's file. Errors: those of current_log_file_path,
// "序列化日志失败: {}", "日志写入锁已损坏。", "创建日志目录失败 {}: {}",
// "打开日志文件失败 {}: {}", "写入日志文件失败 {}: {}" (also for a full file).
Result<DiagnosticLogEntry> write_log_record(const WriteDiagnosticLogRequest& request);

// The log folder: `log` in the program folder while the debug switch is off
// (neither created nor tested), else resolve_log_dir anew. Errors:
// "解析程序安装目录失败。", "无法解析可写的日志目录。".
Result<std::filesystem::path> log_dir();

// log_dir joined with the file name of the current UTC date. Errors: log_dir's.
Result<std::filesystem::path> current_log_file_path();

// "vornw-platform-YYYYMMDD.jsonl" for the UTC date of `time`.
std::string log_file_name(SystemTime time);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; a time before 1970 counts as 1970-01-01.
std::string format_created_at(SystemTime time);

// The entry's line (without the line feed): the record writer's form of
// DiagnosticLogEntry, keys in the order log_id, level, category, message,
// created_at, details (left out when absent); objects inside details in
// ascending key order, floats in the shortest form (1.0, 1e21), invalid UTF-8
// replaced by U+FFFD.
// Error: "序列化日志失败: {}".
Result<std::string> serialize_log_entry(const DiagnosticLogEntry& entry);

// Body of the command `diagnostics_write_log`: write_log_record.
Result<DiagnosticLogEntry> diagnostics_write_log(const WriteDiagnosticLogRequest& request);

// Body of the command `diagnostics_log_file_info`: log_dir, then
// current_log_file_path, as texts. Errors: those of either.
Result<DiagnosticLogFileInfo> diagnostics_log_file_info();

#ifdef VORNW_TESTING
// Marks the writer's lock broken, as a failed holder would.
void break_log_writer_for_testing();
// Closes the open file and gives the writer a sound lock again.
void reset_log_writer_for_testing();
#endif

}  // namespace vornw::shell
