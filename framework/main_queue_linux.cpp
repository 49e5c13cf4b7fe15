// The main-thread queue: jobs from any thread, run in order on the main loop.
#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace detail {

void AppCore::post(std::function<void()> job) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(job));
  if (drain_scheduled) return;
  drain_scheduled = true;
  auto* holder = new std::shared_ptr<AppCore>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, holder, [](gpointer p) { delete static_cast<std::shared_ptr<AppCore>*>(p); });
}

gboolean AppCore::drain(gpointer data) {
  auto& core = *static_cast<std::shared_ptr<AppCore>*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(core->queue_mutex);
    jobs.swap(core->queue);
    core->drain_scheduled = false;
  }
  for (auto& job : jobs) guarded("a main-thread job", job);
  return G_SOURCE_REMOVE;
}

}  // namespace detail

}  // namespace vornw::framework
