#pragma once
// The game runtime's shared state (state object 2): each game's runtime state
// behind one lock that turns broken after a failed holder.
#include <map>
#include <string>

#include "base/breakable_lock.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

inline constexpr const char* kRuntimeStateBrokenText = "Runtime 状态锁已损坏。";

using RuntimeStateMap = std::map<std::string, RuntimeProcessState>;  // by game id

// with_data runs f(map) under the lock; a broken lock gives "Runtime 状态锁已损坏。".
class LegacyRuntimeState : public Guarded<RuntimeStateMap> {
 public:
  using Map = RuntimeStateMap;
  LegacyRuntimeState() : Guarded(kRuntimeStateBrokenText) {}
};

}  // namespace vornw::shell
