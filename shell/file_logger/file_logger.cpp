#include "shell/file_logger/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/breakable_lock.h"
#include "base/utf.h"
#include "platform/append_file.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/linknode/linknode.h"
#include "shell/records/record.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCategoryLimit = 120;
constexpr std::size_t kMessageLimit = 2000;
// Room kept below the cap for the line that says the file is full.
constexpr std::uint64_t kFullLineRoom = 4096;

std::atomic<std::uint64_t> g_sequence{1};

// The open log file. Only the open-or-switch decision and the write run under
// the lock; everything else of an entry is computed outside it.
struct LogWriter {
  std::unique_ptr<BreakableLock> lock = std::make_unique<BreakableLock>("日志写入锁已损坏。");
  fs::path path;
  int fd = -1;
  // The open file has had its last line of the day.
  bool full = false;
};

// The line that ends a full day's file, built as any entry is.
std::string full_file_line(const fs::path& file);

LogWriter& log_writer() {
  static LogWriter writer;
  return writer;
}

std::string clamp_text(std::string_view text, std::size_t limit, std::string_view fallback) {
  std::string clean = sanitize_utf8(text);
  std::string_view trimmed = trim_unicode(clean);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(cut_code_points(trimmed, limit));
}

std::chrono::nanoseconds since_epoch(SystemTime time) {
  auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  return span.count() < 0 ? std::chrono::nanoseconds(0) : span;
}

// The size of the open file (other processes may append to it too).
std::uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether the file's last line is the one that ends a full day's file.
bool ends_with_full_line(int fd) {
  const std::uint64_t size = file_size(fd);
  std::string tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFullLineRoom)), '\0');
  if (tail.empty()) return false;
  // The descriptor writes only: the same open file is read through its own entry.
  const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  const ssize_t n = ::pread(reader, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  ::close(reader);
  if (n != static_cast<ssize_t>(tail.size())) return false;
  if (tail.back() == '\n') tail.pop_back();
  const std::string_view last = std::string_view(tail).substr(tail.rfind('\n') + 1);
  return last.find(std::string(R"("category":"platform.log","message":")") + kLogFileFullMessage + "\"") !=
         std::string_view::npos;
}

Status write_line(const fs::path& file, const std::string& line) {
  return log_writer().lock->run([&]() -> Status {
    LogWriter& writer = log_writer();
    if (writer.fd < 0 || writer.path != file) {
      fs::path folder = file.parent_path();
      std::error_code ec;
      if (!folder.empty()) fs::create_directories(folder, ec);
      if (ec) return fail(fmt::format("创建日志目录失败 {}: {}", folder.string(), sys_error_text(ec.value())));
      // A link planted under the log file's name is never followed.
      auto fd = platform::open_for_append(file);
      if (!fd) return fail(fmt::format("打开日志文件失败 {}: {}", file.string(), fd.error()));
      if (writer.fd >= 0) ::close(writer.fd);
      writer.fd = *fd;
      writer.path = file;
      // A file an earlier run filled has its last line already.
      writer.full = ends_with_full_line(*fd);
    }
    // A day's file stops short of the cap, with one line that says so.
    if (!writer.full && file_size(writer.fd) + line.size() > kLogFileLimit - kFullLineRoom) {
      writer.full = true;
      (void)platform::append_bytes(writer.fd, full_file_line(file));
    }
    if (writer.full) return fail(fmt::format("写入日志文件失败 {}: {}", file.string(), kLogFileFullText));
    if (auto appended = platform::append_bytes(writer.fd, line); !appended) {
      return fail(fmt::format("写入日志文件失败 {}: {}", file.string(), appended.error()));
    }
    return {};
  });
}

}  // namespace

std::string_view diagnostic_log_level_name(DiagnosticLogLevel level) { return enum_text(level); }

std::string format_created_at(SystemTime time) {
  using namespace std::chrono;
  nanoseconds span = since_epoch(time);
  sys_days day = floor<days>(sys_time<nanoseconds>(span));
  year_month_day date{day};
  hh_mm_ss clock{floor<seconds>(span - day.time_since_epoch())};
  auto millis = duration_cast<milliseconds>(span % seconds(1)).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(), millis);
}

std::string log_file_name(SystemTime time) {
  using namespace std::chrono;
  year_month_day date{floor<days>(sys_time<nanoseconds>(since_epoch(time)))};
  return fmt::format("vornw-platform-{:04}{:02}{:02}.jsonl", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

Result<fs::path> log_dir() {
  if (read_debug_switch()) return resolve_log_dir();
  auto base = program_dir();
  if (!base) return fail(base.error());
  return *base / "log";
}

Result<fs::path> current_log_file_path() {
  auto dir = log_dir();
  if (!dir) return fail(dir.error());
  return *dir / log_file_name(now());
}

Result<std::string> serialize_log_entry(const DiagnosticLogEntry& entry) {
  try {
    // The record writer's form: the same text rules as every reply, so a line
    // and the reply of diagnostics_write_log agree byte for byte.
    auto line = write_json_checked(entry, false);
    if (!line) return fail(fmt::format("序列化日志失败: {}", line.error()));
    return line;
  } catch (const std::exception& error) {
    return fail(fmt::format("序列化日志失败: {}", error.what()));
  }
}

namespace {

DiagnosticLogEntry build_entry(const WriteDiagnosticLogRequest& request) {
  DiagnosticLogEntry entry;
  entry.created_at = format_created_at(now());
  std::uint64_t sequence = g_sequence.fetch_add(1, std::memory_order_relaxed);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch(now())).count();
  entry.log_id = fmt::format("log-{}-{}", millis, sequence);
  entry.level = request.level.value_or(DiagnosticLogLevel::Info);
  entry.category = clamp_text(request.category, kCategoryLimit, "platform");
  entry.message = clamp_text(request.message, kMessageLimit, "log");
  entry.details = request.details;
  return entry;
}

std::string full_file_line(const fs::path& file) {
  auto line = serialize_log_entry(build_entry(
      {DiagnosticLogLevel::Warning, "platform.log", kLogFileFullMessage,
       nlohmann::json{{"file", file.string()}, {"limit_bytes", kLogFileLimit}}}));
  return line ? *line + "\n" : std::string();
}

}  // namespace

Result<DiagnosticLogEntry> write_log_record(const WriteDiagnosticLogRequest& request) {
  DiagnosticLogEntry entry = build_entry(request);
  if (!read_debug_switch()) return entry;

  auto file = current_log_file_path();
  if (!file) return fail(file.error());
  auto line = serialize_log_entry(entry);
  if (!line) return fail(line.error());
  line->push_back('\n');
  auto written = write_line(*file, *line);
  if (!written) return fail(written.error());
  return entry;
}

void write_log(DiagnosticLogLevel level, std::string_view category, std::string_view message,
               std::optional<nlohmann::json> details) {
  if (!read_debug_switch()) return;
  try {
    WriteDiagnosticLogRequest request{level, std::string(category), std::string(message), std::move(details)};
    (void)write_log_record(request);
  } catch (...) {
    // Logging never fails its caller; the entry is lost.
  }
}

Result<DiagnosticLogEntry> diagnostics_write_log(const WriteDiagnosticLogRequest& request) {
  return write_log_record(request);
}

Result<DiagnosticLogFileInfo> diagnostics_log_file_info() {
  auto dir = log_dir();
  if (!dir) return fail(dir.error());
  auto file = current_log_file_path();
  if (!file) return fail(file.error());
  // The folder's own bytes: a name that is not UTF-8 is refused by the reply's
  // writer, never altered.
  return DiagnosticLogFileInfo{dir->string(), file->string()};
}

#ifdef VORNW_TESTING
void break_log_writer_for_testing() { log_writer().lock->break_for_testing(); }

void reset_log_writer_for_testing() {
  LogWriter& writer = log_writer();
  if (writer.fd >= 0) ::close(writer.fd);
  writer.fd = -1;
  writer.path.clear();
  writer.full = false;
  writer.lock = std::make_unique<BreakableLock>(writer.lock->broken_text());
}
#endif

}  // namespace vornw::shell
