#pragma once
// libcurl's process-wide set-up, done once before the first handle.

namespace vornw::launcher {

// Initialises libcurl once for the process; true when it is usable.
bool EnsureCurlGlobal();

}  // namespace vornw::launcher
