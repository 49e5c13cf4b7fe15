#pragma once
// The web engine the windows are built on: which release this process runs.
#include <string>

namespace vornw::framework {

// The release of the web engine loaded in this process, as
// "major.minor.micro" (for example "2.50.6").
std::string web_engine_version();

}  // namespace vornw::framework
