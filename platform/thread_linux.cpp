/*
 * Runs a function on a new thread with a chosen stack size, waits for it to end, and turns pthread
 * error codes into a failed Status.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace vornw::platform {
namespace {

void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(sys_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The thread receives a pointer to the caller's function, not a copy; the join keeps it valid
  // until the thread ends.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(sys_error_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vornw::platform
