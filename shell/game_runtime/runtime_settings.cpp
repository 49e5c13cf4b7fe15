#include "shell/game_runtime/runtime_settings.h"

#include "framework/settings.h"

namespace vornw::shell {

RuntimeTimings runtime_timings(const framework::App& app) { return *framework::settings_of<RuntimeTimings>(app); }

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace vornw::shell
