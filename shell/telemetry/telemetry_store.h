#pragma once
// The shell telemetry's two store files in its store folder (cache/fwreport):
// data.db, the reports the service has not accepted yet, and usercache.db, the
// part of the session that outlives the process. Both are INI texts with the
// one section FENWICKDATA, written whole (atomically) in UTF-8 with line feeds;
// their JSON forms and UTF-16 files with a byte-order mark are read too.
//
//   data.db        [FENWICKDATA]
//                  DATA={"<event_id>":{"event_name":…,"reportdata":…,"reporturl":…},…}
//   usercache.db   [FENWICKDATA]
//                  GUID=…  ACCID=…  APPID=…  PUBPROP={…}
// Carriage returns and line feeds inside values are written as "\r" and "\n"
// and never turned back on reading.
#include <chrono>
#include <deque>
#include <vector>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/records/telemetry_files.h"
#include "shell/telemetry/telemetry_config.h"

namespace vornw::shell {

// One signed report, ready to post: its body and the URL it goes to.
struct TelemetryReport {
  nlohmann::json body;
  std::string url;
};

// The pending queue: new events at the back, a resend works from the front.
using PendingQueue = std::deque<TelemetryQueuedEvent>;

// The file's bytes as text: by byte-order mark UTF-8, UTF-16 LE or BE, else
// UTF-8 (invalid sequences as U+FFFD). Error: the system's error text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// UTF-16 bytes in pairs (a last odd byte ignored), unpaired surrogates as U+FFFD.
std::string decode_utf16_bytes(std::string_view bytes, bool big_endian);

// The value of `key` in section FENWICKDATA: lines trimmed, section and key
// names compared without regard to ASCII case, the first match wins.
std::optional<std::string> ini_get_value(std::string_view text, std::string_view key);

// Creates the folder that holds the file. Error: "创建目录失败 {}: {}".
Status ensure_parent_folder(const std::filesystem::path& file);

// The queue in data.db. No file: empty. A file whose DATA cannot be read is
// set aside as "data.db.bad-<ms>" (with a warning record) and reads as empty,
// so that the next save cannot overwrite what it held.
// An entry without a client time or URL gets the settings' time and base URL.
// Errors: the store folder's texts, "读取事件缓存失败 {}: {}".
Result<PendingQueue> load_pending_events(const TelemetrySettings& settings);

// Writes the queue whole (an empty queue as DATA={}). Errors: the store
// folder's texts, "创建目录失败 {}: {}", "写入事件缓存失败 {}: {}".
Status save_pending_events(const PendingQueue& queue);

// How long a write of the queue waits for data.db's lock: the setting
// VORNW_TELEMETRY_QUEUE_LOCK_MS (milliseconds), else 500 ms. A shell that
// holds the lock longer (stopped, in a debugger) costs others no more.
std::chrono::milliseconds telemetry_queue_lock_wait();

// The most events held in memory while the queue's lock cannot be had.
inline constexpr std::size_t kHeldEventsLimit = 1000;

// Loads the queue, lets `change` edit it and saves it, all under data.db's
// sidecar lock (platform/file_lock.h), waited for telemetry_queue_lock_wait(),
// as the other shared stores are written: two shells over the same folders
// lose none of each other's events. Events held in memory join the back of
// the loaded queue first. A queue that is empty before and after is not
// written. Errors: "锁定事件缓存失败 {}: {}" (the file and the lock's text),
// then those of loading, of `change` and of saving.
Status update_pending_events(const TelemetrySettings& settings, const std::function<Status(PendingQueue&)>& change);

// Appends the events at the back of the queue (ids already in the queue
// replaced with new ones) under its lock. When the lock cannot be had within
// its wait they are held in memory instead, to join the queue at its next
// write, and `held` is set. The queue's (or the held list's) length after.
// Errors: "事件缓存已满，无法保留更多事件。" when the held list is full, and those of
// update_pending_events other than the lock's wait.
Result<std::size_t> queue_events(const TelemetrySettings& settings, std::vector<TelemetryQueuedEvent> events,
                                 bool* held = nullptr);

// Takes every event out of the queue under its lock (the held ones
// included), leaving it empty: they are in flight until put_back_events.
// Errors: those of update_pending_events.
Result<PendingQueue> take_pending_events(const TelemetrySettings& settings);

// Puts events back ahead of the ones queued since they were taken, in their
// order; held in memory when the lock cannot be had. The queue's length after.
Result<std::size_t> put_back_events(const TelemetrySettings& settings, PendingQueue events);

// The events held in memory now (a copy), oldest first.
PendingQueue held_events();

// The text of data.db for the queue (both lines, each ended by a line feed).
std::string pending_events_text(const PendingQueue& queue);

// A new "event-<ms>" id: the millisecond clock, but above every id issued
// before in this process and not taken by an event of `queue`.
std::string issue_event_id(const PendingQueue* queue = nullptr);

// Queues an account report that could not be sent (event BI_ACCOUNT_PROPERTY,
// category "account"), under the queue's lock. Errors: those of
// update_pending_events.
Status enqueue_event(const TelemetrySettings& settings, const TelemetryReport& report);

// The stored session; none when there is no file or it has none of the keys.
// Errors: the store folder's texts, "读取用户缓存失败 {}: {}".
Result<std::optional<TelemetrySession>> read_user_cache();

// Writes usercache.db from the session. Errors: the store folder's texts,
// "创建目录失败 {}: {}", "写入用户缓存失败 {}: {}".
Status write_user_cache(const TelemetrySession& session);

// Reads usercache.db, lets `change` edit its session (an empty one when the
// file holds none) and writes it, all under the file's sidecar lock (waited
// for telemetry_queue_lock_wait()), so that two shells' changes both stay.
// Errors: "锁定用户缓存失败 {}: {}", then those of read_user_cache and
// write_user_cache.
Status update_user_cache(const std::function<void(TelemetrySession&)>& change);

// The text of usercache.db for the session (five lines).
std::string user_cache_text(const TelemetrySession& session);

}  // namespace vornw::shell
