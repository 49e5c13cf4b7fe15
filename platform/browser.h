#pragma once
// Opening a link in the system browser.
#include <string_view>

#include "base/result.h"

namespace vornw::platform {

// Starts the desktop's opener for an http or https address (xdg-open, else
// gio open), with the address as one argument of a fixed vector: no shell
// sees it; the opener is not waited for. Errors: "not an http or https
// address" for any other address, else the system's error text when neither
// opener could be started.
Status open_in_system_browser(std::string_view address);

}  // namespace vornw::platform
