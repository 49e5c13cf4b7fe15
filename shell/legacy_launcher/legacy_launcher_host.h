#pragma once
// What the switch back and the restore need of the running shell besides
// their settings: the delivery engine's cancel, where the restore's progress
// goes, and the end of the shell once the older client runs. The module's
// commands give the application's; tests give their own.
#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "shell/command_set/events.h"

namespace vornw::shell {

class LegacyLauncherHost {
 public:
  virtual ~LegacyLauncherHost() = default;
  // Cancels the game's unfinished download tasks and gives their number.
  virtual Result<std::size_t> cancel_game_downloads(std::string_view game_id, std::string_view reason) = 0;
  // Where events::legacy_launcher_restore goes.
  virtual EventSink& events() = 0;
  // Ends the shell with `code`; called from a thread of its own.
  virtual void end_shell(int code) = 0;
};

}  // namespace vornw::shell
