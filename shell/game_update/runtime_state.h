#pragma once
// The game runtime's shared state (state object 2): each game's runtime state
// behind one lock that turns broken after a failed holder.
#include <map>
#include <string>

#include "base/breakable_lock.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

inline constexpr const char* kRuntimeStateBrokenText = "Runtime 状态锁已损坏。";

class LegacyRuntimeState {
 public:
  using Map = std::map<std::string, RuntimeProcessState>;  // by game id

  // Runs f(map) under the lock and gives its value; a broken lock (or an
  // exception from f, which breaks it) gives "Runtime 状态锁已损坏。".
  template <class F>
  auto with_states(F&& f) {
    return lock_.run([&] { return f(states_); });
  }

  void break_lock_for_testing() { lock_.break_for_testing(); }

 private:
  BreakableLock lock_{kRuntimeStateBrokenText};
  Map states_;
};

}  // namespace vornw::shell
