#pragma once
// libcurl's process-wide set-up, done once before the first handle.

namespace vornw::launcher {

// Initialises libcurl once for the process; true when it is usable.
bool EnsureCurlGlobal();

// Has the handle (a CURL*) open its sockets close-on-exec, so that programs
// the launcher starts never inherit a connection.
void UseCloseOnExecSockets(void* handle);

}  // namespace vornw::launcher
