#pragma once
// The launch chain: everything after runtime_launch_game has accepted a
// launch, on a thread of its own. It brings the client up to date through the
// updater (unless a recent success is cached), waits until no updater process
// is left, prepares the login file and the arguments, starts the client,
// hides the main window while it runs and reports every step by storing and
// publishing the game's runtime record.
#include <functional>
#include <memory>
#include <string_view>

#include "shell/game_runtime/runtime_state.h"
#include "shell/records/launch_records.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

// The updater image names, in the order they are probed.
inline constexpr const char* kUpdaterImageNames[] = {"launcher.exe", "launcher.old.exe"};

// Runs the whole chain on the calling thread and returns when it has ended
// (the client exited, or a step ended the chain). Never fails: every outcome
// is a published record or a log line; an exception ends the record as
// "crashed" with error 2503 and the exception's text. Only updater processes
// whose executable lies in the install folder hold the start.
void run_launch_chain(const framework::App& app, const std::shared_ptr<LegacyRuntimeState>& state, LaunchJob job);

#ifdef VORNW_TESTING
// Called with "arguments" before the login file and the arguments are
// prepared; for tests (empty: nothing).
void set_launch_chain_hook_for_testing(std::function<void(std::string_view)> hook);
#endif

}  // namespace vornw::shell
