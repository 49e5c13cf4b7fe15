#pragma once
// Threads with a stack size of their own, where the default stack is too small.
#include <cstddef>
#include <functional>

#include "base/result.h"

namespace vornw::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits until it
// ends. Error: the system's error text when the thread cannot be started
// (`body` has not run then).
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace vornw::platform
