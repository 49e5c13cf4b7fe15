#include "shell/game_runtime/runtime_settings.h"

#include <mutex>

namespace vornw::shell {
namespace {

std::mutex timings_mutex;
RuntimeTimings& timings() {
  static RuntimeTimings value;
  return value;
}

}  // namespace

RuntimeTimings runtime_timings() {
  std::lock_guard lock(timings_mutex);
  return timings();
}

#ifdef VORNW_TESTING
void set_runtime_timings_for_testing(const RuntimeTimings& value) {
  std::lock_guard lock(timings_mutex);
  timings() = value;
}
#endif

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace vornw::shell
