#pragma once
// The publisher check's settings as the application holds them, for command
// glue that has the application in hand; the check itself takes them as a
// parameter.
#include "framework/settings.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// The settings registered with the application (made from the environment
// when it registered none).
inline SignatureProbeSettings signature_probe_settings(const framework::App& app) {
  return *framework::settings_of<SignatureProbeSettings>(app);
}

}  // namespace vornw::shell
