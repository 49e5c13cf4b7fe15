#pragma once
// The game update's shared state (state object 3): per game, the outcome of
// the last update check, behind one lock that turns broken after a failed holder.
#include <map>
#include <optional>
#include <string>

#include "base/breakable_lock.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

inline constexpr const char* kGameUpdateStateBrokenText = "GameUpdate 状态锁已损坏。";

struct GameUpdateEntry {
  std::optional<GamePackageManifest> manifest;
  bool update_available = false;
};

using GameUpdateMap = std::map<std::string, GameUpdateEntry>;  // by game id

// with_data runs f(map) under the lock; a broken lock gives "GameUpdate 状态锁已损坏。".
class GameUpdateState : public Guarded<GameUpdateMap> {
 public:
  using Map = GameUpdateMap;
  GameUpdateState() : Guarded(kGameUpdateStateBrokenText) {}
};

}  // namespace vornw::shell
