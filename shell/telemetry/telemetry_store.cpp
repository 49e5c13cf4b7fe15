/*
 * Keeps two files in the telemetry cache folder: data.db with the events waiting to be sent, and
 * usercache.db with the stored session. An update reads the file, changes the value and writes it
 * back under a lock on the file's sidecar, so that shells running side by side do not undo each
 * other's changes. Events that meet a busy queue lock are held in memory and join the queue at the
 * next update that gets the lock and can read the file. For a resend, take_pending_events empties
 * the queue and put_back_events returns what is left over.
 */
#include "shell/telemetry/telemetry_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "base/clock.h"
#include "base/env_settings.h"
#include "base/result.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/records/json_text.h"
#include "shell/telemetry/telemetry_config.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both files use this section, and ini_get_value ignores keys outside it.
constexpr std::string_view kSection = "FENWICKDATA";

// ini_get_value reads a value only to the end of its line, so a raw line break inside one would
// cut off the rest.
std::string escape_line_breaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Gives the number of an id such as "event-1700000000000". Ids of any other form give nothing and
// so have no influence on the numbers issue_event_id picks.
std::optional<std::int64_t> event_id_millis(std::string_view id) {
  if (!id.starts_with("event-")) return std::nullopt;
  id.remove_prefix(6);
  // 18 digits always fit into 64 signed bits, so the multiplication below cannot overflow.
  if (id.empty() || id.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Shared by all threads of the process. Starting at -1 makes the lowest number that can be issued
// 0.
std::atomic<std::int64_t> last_issued_ms{-1};

// Events that could not be queued for the lock's wait, oldest first.
std::mutex held_mutex;
// Touched only under held_mutex, which is held for short list operations and not during file work.
// The events here last no longer than the process.
PendingQueue held;

// The event of one DATA entry, every missing key defaulted.
TelemetryQueuedEvent event_from_entry(const TelemetrySettings& settings, const std::string& key, const json& entry) {
  TelemetryQueuedEvent event;
  event.event_id = key;
  // The contains check has to come first: operator[] on a const object with an absent key is
  // undefined. An entry that is no object still becomes an event, with the default name and an
  // empty body.
  const json* name = entry.is_object() && entry.contains("event_name") ? &entry["event_name"] : nullptr;
  event.event = name && name->is_string() ? name->get<std::string>() : "legacy_event";
  const json* data = entry.is_object() && entry.contains("reportdata") ? &entry["reportdata"] : nullptr;
  const bool data_object = data && data->is_object();
  event.properties = data_object ? *data : json::object();
  auto text_of = [&](const char* k) -> std::optional<std::string> {
    if (!data_object || !data->contains(k) || !(*data)[k].is_string()) return std::nullopt;
    return (*data)[k].get<std::string>();
  };
  event.category = text_of("category").value_or("legacy");
  // Entries without a client_time count as created at the moment they are read.
  event.created_at = text_of("client_time").value_or(telemetry_client_time(settings));
  event.result = text_of("result");
  const json* url = entry.is_object() && entry.contains("reporturl") ? &entry["reporturl"] : nullptr;
  event.report_url = url && url->is_string() ? url->get<std::string>() : settings.telemetry_endpoint() + "auth/report";
  // Kept whatever its kind, so the event is sent again with the data that was stored.
  event.report_body = data ? *data : json::object();
  return event;
}

// Moves an unreadable data.db out of the way so that its content survives.
void set_aside(const fs::path& file, std::string_view reason) {
  // The time in milliseconds gives each copy its own name, such as data.db.bad-1700000000000, so
  // that it does not replace one set aside earlier.
  const fs::path aside = file.string() + ".bad-" + std::to_string(unix_millis(now()));
  write_log(DiagnosticLogLevel::Warning, kTelemetryCategory, "芬威事件缓存无法识别，已另存并按空缓存处理。",
            json{{"path", file.string()}, {"set_aside_path", aside.string()}, {"reason", std::string(reason)}});
  std::error_code ec;
  fs::rename(file, aside, ec);
}

Result<fs::path> store_file(const char* name) {
  auto dir = telemetry_cache_dir();
  if (!dir) return fail(dir.error());
  return *dir / name;
}

// Replaces the store file whole; a failed write gives `failure` with the path
// and the system's text.
Status write_store(const char* name, const std::string& text, std::string_view failure) {
  auto file = store_file(name);
  if (!file) return fail(file.error());
  // On the first write the cache folder may not exist yet.
  if (auto made = ensure_parent_folder(*file); !made) return made;
  if (auto written = platform::write_file_atomic(*file, text); !written)
    return fail(fmt::format("{} {}: {}", failure, file->string(), written.error()));
  return {};
}

}  // namespace

// The leading bytes choose the decoding and are dropped: the UTF-8 mark, FF FE for little-endian
// UTF-16, FE FF for big-endian. Text without a mark is taken as UTF-8. An empty file gives an
// empty text, not an error.
Result<std::string> read_text_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error());
  std::string_view b = *bytes;
  if (b.empty()) return std::string();
  if (b.starts_with(kUtf8Bom)) return sanitize_utf8(without_utf8_bom(b));
  if (b.starts_with("\xFF\xFE")) return decode_utf16_bytes(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return decode_utf16_bytes(b.substr(2), true);
  return sanitize_utf8(b);
}

std::string decode_utf16_bytes(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Stops before a single byte left at the end: 5 bytes give the units at 0 and 2, and the last
  // byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  return utf16_to_utf8(units);
}

// Gives the first match inside the section, with section and key names compared without regard to
// case. A key with nothing after the equals sign gives an empty text; only an absent key gives
// nothullopt.
std::optional<std::string> ini_get_value(std::string_view text, std::string_view key) {
  bool inside = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    // Any other section heading ends the search area until the right one appears again.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      inside = ascii_iequals(line.substr(1, line.size() - 2), kSection);
      continue;
    }
    if (inside) {
      // Only the first equals sign separates, so a JSON value that contains more of them arrives
      // whole.
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && ascii_iequals(trim_unicode(line.substr(0, eq)), key))
        return std::string(trim_unicode(line.substr(eq + 1)));
    }
    if (end == text.size()) break;
  }
  return std::nullopt;
}

Status ensure_parent_folder(const fs::path& file) {
  const fs::path parent = file.parent_path();
  // A bare file name has no parent, and there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建目录失败 {}: {}", parent.string(), ec.message()));
  return {};
}

// Takes no lock itself. Two layouts are accepted, first the one read_telemetry_queue_file knows,
// then a DATA line holding a JSON object. Content that fits neither is set aside and the queue
// starts empty.
Result<PendingQueue> load_pending_events(const TelemetrySettings& settings) {
  auto file = store_file("data.db");
  if (!file) return fail(file.error());
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone goes on to the read below
  // and does not pass for an empty queue.
  if (!fs::exists(fs::symlink_status(*file, ec))) return PendingQueue{};
  auto text = read_text_file(*file);
  if (!text) return fail(fmt::format("读取事件缓存失败 {}: {}", file->string(), text.error()));
  if (auto whole = read_telemetry_queue_file(*text)) return PendingQueue(whole->pending_events.begin(), whole->pending_events.end());
  auto data = ini_get_value(*text, "DATA");
  Result<json> parsed = data ? parse_json(*data) : fail("no DATA");
  if (!parsed || !parsed->is_object()) {
    // A file of nothing but blanks is simply an empty queue and stays where it is. Other content
    // is moved, because the next save writes over data.db.
    if (!trim_ascii(*text).empty()) set_aside(*file, parsed ? "DATA is not an object" : parsed.error());
    return PendingQueue{};
  }
  PendingQueue queue;
  // The object gives its keys sorted as text, so the order of events is that of their ids:
  // event-1700000000000 comes before event-1700000000001.
  for (const auto& [key, entry] : parsed->items()) queue.push_back(event_from_entry(settings, key, entry));
  return queue;
}

std::string pending_events_text(const PendingQueue& queue) {
  json data = json::object();
  for (const auto& event : queue) {
    // Only name, body and URL are stored. On reading, event_from_entry takes category, time and
    // result from the body again.
    json entry = json::object();
    entry["event_name"] = event.event;
    entry["reportdata"] = event.report_body;
    entry["reporturl"] = event.report_url;
    // The id is the key, so two events with the same id would leave only the later one. join_queue
    // therefore gives new ids where they clash.
    data[event.event_id] = std::move(entry);
  }
  return "[FENWICKDATA]\nDATA=" + escape_line_breaks(write_json_value(data)) + "\n";
}

// Replaces the whole file, so a caller without the queue lock could wipe out events another shell
// has just added.
Status save_pending_events(const PendingQueue& queue) {
  return write_store("data.db", pending_events_text(queue), "写入事件缓存失败");
}

std::chrono::milliseconds telemetry_queue_lock_wait() {
  // The wait applies to the locks of both files; without the variable it is half a second.
  return env_milliseconds("VORNW_TELEMETRY_QUEUE_LOCK_MS").value_or(std::chrono::milliseconds(500));
}

namespace {

// update_pending_events, telling a lock that was not had in its wait.
Status update_locked(const TelemetrySettings& settings, const std::function<Status(PendingQueue&)>& change,
                     bool* lock_busy) {
  auto file = store_file("data.db");
  if (!file) return fail(file.error());
  if (auto made = ensure_parent_folder(*file); !made) return made;
  // Held until the function returns, so reading, changing and writing form one step for other
  // shells.
  auto lock = platform::lock_sidecar(*file, telemetry_queue_lock_wait());
  if (!lock) {
    // Only a wait that ran out counts as busy, recognised by the system's text for EWOULDBLOCK.
    // Other lock failures remain plain errors, and join_queue then holds nothing in memory.
    if (lock_busy != nullptr) *lock_busy = lock.error() == sys_error_text(EWOULDBLOCK);
    return fail(fmt::format("锁定事件缓存失败 {}: {}", file->string(), lock.error()));
  }
  auto queue = load_pending_events(settings);
  if (!queue) return fail(queue.error());
  // Taken before the held events join, because it describes the file. If the file was empty and
  // the queue is empty again after the change, there is nothing to write, even when held events
  // passed through.
  const bool was_empty = queue->empty();
  PendingQueue joining;
  {
    std::lock_guard guard(held_mutex);
    joining.swap(held);
  }
  for (auto& event : joining) queue->push_back(std::move(event));
  Status outcome = change(*queue);
  // A change that fails leaves the file as it was.
  if (outcome && !(was_empty && queue->empty())) outcome = save_pending_events(*queue);
  if (!outcome && !joining.empty()) {
    // The held events stay held: nothing of them reached the file.
    std::lock_guard guard(held_mutex);
    for (auto it = joining.rbegin(); it != joining.rend(); ++it) held.push_front(std::move(*it));
  }
  return outcome;
}

// Holds the events in memory, at the back (or the front) of the held list.
Result<std::size_t> hold_events(PendingQueue events, bool front) {
  std::lock_guard guard(held_mutex);
  // The batch is held whole or not at all; the limit is checked before the first event is added.
  if (held.size() + events.size() > kHeldEventsLimit) return fail("事件缓存已满，无法保留更多事件。");
  if (front) {
    // Walking backwards keeps the order: A and B put before C go in as B, then A, which gives A,
    // B, C.
    for (auto it = events.rbegin(); it != events.rend(); ++it) held.push_front(std::move(*it));
  } else {
    for (auto& event : events) held.push_back(std::move(event));
  }
  return held.size();
}

}  // namespace

// The change sees the file's events followed by the held ones. It must not call the queue
// functions itself, as they would ask for the lock this call already has.
Status update_pending_events(const TelemetrySettings& settings, const std::function<Status(PendingQueue&)>& change) {
  return update_locked(settings, change, nullptr);
}

namespace {

// Puts the events into the queue under its lock, at its back or ahead of what
// it holds (ids another shell issued meanwhile stay its events': these get new
// ones); held in memory when the lock is busy. The length after.
Result<std::size_t> join_queue(const TelemetrySettings& settings, PendingQueue events, bool ahead, bool* was_held) {
  if (was_held != nullptr) *was_held = false;
  std::size_t length = 0;
  bool busy = false;
  auto joined = update_locked(
      settings,
      [&](PendingQueue& queue) -> Status {
        PendingQueue adding = events;
        for (auto& event : adding) {
          if (std::any_of(queue.begin(), queue.end(), [&](const auto& e) { return e.event_id == event.event_id; }))
            event.event_id = issue_event_id(&queue);
        }
        if (ahead) {
          // The present events are appended behind the added ones and the lists swapped, so A and
          // B put ahead of C give A, B, C.
          for (auto& event : queue) adding.push_back(std::move(event));
          queue.swap(adding);
        } else {
          for (auto& event : adding) queue.push_back(std::move(event));
        }
        // Counted here, while the lock is held, and includes held events that joined in this
        // update.
        length = queue.size();
        return {};
      },
      &busy);
  if (joined) return length;
  // Memory is the way out for a busy lock only; a read or write error goes to the caller.
  if (!busy) return fail(joined.error());
  auto kept = hold_events(std::move(events), ahead);
  if (!kept) return fail(kept.error());
  if (was_held != nullptr) *was_held = true;
  // For events kept in memory this is the length of the held list, not of the file.
  return *kept;
}

}  // namespace

Result<std::size_t> queue_events(const TelemetrySettings& settings, std::vector<TelemetryQueuedEvent> events,
                                 bool* was_held) {
  return join_queue(settings, PendingQueue(events.begin(), events.end()), false, was_held);
}

Result<PendingQueue> take_pending_events(const TelemetrySettings& settings) {
  PendingQueue taken;
  auto done = update_pending_events(settings, [&](PendingQueue& queue) -> Status {
    // The swap leaves an empty queue for the update to write, and takes held events along. If that
    // write fails the caller gets no events, since the file still lists its own and they would be
    // sent twice.
    taken.swap(queue);
    return {};
  });
  if (!done) return fail(done.error());
  return taken;
}

Result<std::size_t> put_back_events(const TelemetrySettings& settings, PendingQueue events) {
  // With nothing to return, neither lock nor file is touched, and the number given is that of the
  // held events alone.
  if (events.empty()) {
    std::lock_guard guard(held_mutex);
    return held.size();
  }
  return join_queue(settings, std::move(events), true, nullptr);
}

PendingQueue held_events() {
  std::lock_guard guard(held_mutex);
  // A copy, so the caller can go through it without the mutex.
  return held;
}

// Ids are the clock in milliseconds, raised where needed so that none is issued twice in this
// process. Given a queue, its ids are avoided too; without one, a clash with another shell's id is
// settled in join_queue.
std::string issue_event_id(const PendingQueue* queue) {
  std::int64_t floor = 0;
  if (queue) {
    for (const auto& event : *queue)
      if (auto ms = event_id_millis(event.event_id)) floor = std::max(floor, *ms + 1);
  }
  auto taken = [&](std::int64_t ms) {
    if (!queue) return false;
    const std::string id = "event-" + std::to_string(ms);
    return std::any_of(queue->begin(), queue->end(), [&](const auto& e) { return e.event_id == id; });
  };
  std::int64_t last = last_issued_ms.load();
  for (;;) {
    // If the last number was 1000 and the clock still says 1000, this gives 1001. Should the queue
    // hold event-1001 and event-1005, floor is 1006 and the search jumps straight there.
    std::int64_t ms = std::max(unix_millis(now()), last + 1);
    while (taken(ms)) ms = std::max(ms + 1, floor);
    // On failure the exchange loads the number another thread has just issued into last, so the
    // next round starts above it.
    if (last_issued_ms.compare_exchange_weak(last, ms)) return "event-" + std::to_string(ms);
  }
}

Status enqueue_event(const TelemetrySettings& settings, const TelemetryReport& report) {
  TelemetryQueuedEvent event;
  event.event_id = issue_event_id();
  // Name and category are constants here; the body keeps the event_name it was built with.
  event.event = "BI_ACCOUNT_PROPERTY";
  event.category = "account";
  event.created_at = telemetry_client_time(settings);
  event.properties =
      report.body.is_object() && report.body.contains("properties") ? report.body["properties"] : json::object();
  event.report_url = report.url;
  event.report_body = report.body;
  // Copied for the log record, as the event is moved away in the next step.
  const std::string id = event.event_id;
  auto queued = queue_events(settings, {std::move(event)});
  if (!queued) return fail(queued.error());
  const std::size_t pending = *queued;
  telemetry_debug_log(settings, "芬威事件已写入本地缓存。", json{{"event_id", id},
                                                    {"event_name", "BI_ACCOUNT_PROPERTY"},
                                                    {"category", "account"},
                                                    {"pending_count", pending}});
  return {};
}

// Tells three outcomes apart: an error, no stored session, and a session. Like the queue, the file
// may have the layout its record reader knows or be a list of keys in the section.
Result<std::optional<TelemetrySession>> read_user_cache() {
  auto file = store_file("usercache.db");
  if (!file) return fail(file.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*file, ec))) return std::optional<TelemetrySession>();
  auto text = read_text_file(*file);
  if (!text) return fail(fmt::format("读取用户缓存失败 {}: {}", file->string(), text.error()));
  if (auto whole = read_telemetry_user_cache_file(*text)) return std::optional<TelemetrySession>(whole->session);
  auto guid = ini_get_value(*text, "GUID");
  auto accid = ini_get_value(*text, "ACCID");
  auto appid = ini_get_value(*text, "APPID");
  auto pubprop = ini_get_value(*text, "PUBPROP");
  // A file with none of the four keys counts as no session, not as an empty one.
  if (!guid && !accid && !appid && !pubprop) return std::optional<TelemetrySession>();
  TelemetrySession session;
  session.device_id = guid;
  session.account_id = accid;
  session.app_id = appid;
  if (pubprop) {
    // Properties that do not parse as an object are left empty, and the ids read above are still
    // used.
    if (auto parsed = parse_json(*pubprop); parsed && parsed->is_object())
      session.super_properties = parsed->get<json::object_t>();
  }
  // The key list has no platform, so it is filled in here. It has no session_id or token either,
  // and both stay absent.
  session.platform = "windows";
  return std::optional<TelemetrySession>(std::move(session));
}

// Four values are written; the upload token and session_id do not reach the disk by this way. An
// absent text becomes an empty value, which reads back as an empty text and not as absent.
std::string user_cache_text(const TelemetrySession& session) {
  const std::string props = write_json_value(json(session.super_properties));
  return "[FENWICKDATA]\nGUID=" + escape_line_breaks(session.device_id.value_or("")) +
         "\nACCID=" + escape_line_breaks(session.account_id.value_or("")) +
         "\nAPPID=" + escape_line_breaks(session.app_id.value_or("")) + "\nPUBPROP=" + escape_line_breaks(props) +
         "\n";
}

// Takes no lock; update_user_cache calls it while holding one.
Status write_user_cache(const TelemetrySession& session) {
  return write_store("usercache.db", user_cache_text(session), "写入用户缓存失败");
}

Status update_user_cache(const std::function<void(TelemetrySession&)>& change) {
  auto file = store_file("usercache.db");
  if (!file) return fail(file.error());
  if (auto made = ensure_parent_folder(*file); !made) return made;
  auto lock = platform::lock_sidecar(*file, telemetry_queue_lock_wait());
  if (!lock) return fail(fmt::format("锁定用户缓存失败 {}: {}", file->string(), lock.error()));
  // Read again under the lock, so the change applies to what another shell may have written since
  // this one last looked.
  auto stored = read_user_cache();
  if (!stored) return fail(stored.error());
  // Without a stored session the change starts from an empty one, and the write below creates the
  // file.
  TelemetrySession session = stored->value_or(TelemetrySession{});
  change(session);
  return write_user_cache(session);
}

}  // namespace vornw::shell
