#pragma once
// The one process-wide lock of the library: every exported call holds it, so
// that calls from several threads take turns. Recursive, because members call
// one another.
#include <mutex>

namespace vornw::statpost {

std::recursive_mutex& library_mutex();

using LibraryGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace vornw::statpost
