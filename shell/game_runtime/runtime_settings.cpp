/*
 * Durations are cut toward zero: 1500 ms gives 1, 999 gives 0.
 */
#include "shell/game_runtime/runtime_settings.h"

namespace vornw::shell {

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace vornw::shell
