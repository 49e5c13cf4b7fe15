// The web engine's release from WebKitGTK's own version functions.
#include "framework/web_engine.h"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace vornw::framework {

std::string web_engine_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

}  // namespace vornw::framework
