#pragma once
// The shell telemetry's shared state (state object 4): the current session
// behind one lock that turns broken after a failed holder. The queue of
// reports waiting to be sent again lives in data.db, not here.
#include <memory>

#include "base/breakable_lock.h"
#include "base/result.h"
#include "shell/records/telemetry_files.h"

namespace vornw::shell {

inline constexpr const char* kTelemetryStateBrokenText = "获取 telemetry 状态锁失败。";

// with_data runs f(session) under the lock; a broken lock gives "获取 telemetry 状态锁失败。".
class TelemetryState : public Guarded<TelemetrySession> {
 public:
  TelemetryState() : Guarded(kTelemetryStateBrokenText) {}
};

// A state whose session has every text absent and both property maps empty.
std::shared_ptr<TelemetryState> telemetry_state_new();

// The current session, as every telemetry command fetches it first: usercache.db
// is read (before the lock, on every call); a session without `session_id` is
// replaced by the stored one (or an empty one); then, still under the lock, the
// device id is resolved with the session's id as candidate, and a changed id
// clears the upload token. Errors: the user cache's texts, "获取 telemetry
// 状态锁失败。", the device id's texts.
Result<TelemetrySession> load_user_cache(TelemetryState& state);

// Puts the session into the state, then writes what it changes against the
// state's session before into usercache.db, read and written under the file's
// lock (update_user_cache, outside the state's lock): another shell's changes
// to other fields stay. Errors: "获取 telemetry 状态锁失败。" (nothing stored),
// the user cache's lock, read and write texts (the state keeps the new session).
Status save_telemetry_state(TelemetryState& state, const TelemetrySession& session);

}  // namespace vornw::shell
