/*
 * Lets the first start keep a named mutex and a wake event in a guard, while a later start signals
 * the event, closes its own handles and reports that another instance runs. The guard then goes to
 * spawn_single_instance_waker, whose detached thread makes one pass of wake_main_window for each
 * wait that succeeds. Guard and thread share the event object.
 */
#include "shell/single_instance/single_instance.h"

#include <thread>

#include <fmt/format.h>

namespace vornw::shell {

void SingleInstanceGuard::close() {
  wake_->close();
  mutex_.close();
}

SingleInstanceOutcome acquire_single_instance() {
  return acquire_single_instance_named(kSingleInstanceMutexName, kSingleInstanceWakeName);
}

SingleInstanceOutcome acquire_single_instance_named(const std::string& mutex_name,
                                                    const std::string& wake_name) {
  auto created = platform::NamedMutex::create(mutex_name);
  if (!created) return SingleInstanceFailed{fmt::format("创建单实例互斥锁失败: {}", created.error())};
  const bool already_exists = created->already_exists;

  // Opened before the two cases part, because the first start waits on this event and a later one
  // signals it.
  auto wake = platform::NamedEvent::create_or_open(wake_name);
  if (!wake) {
    created->mutex.close();
    return SingleInstanceFailed{fmt::format("创建单实例唤醒事件失败: {}", wake.error())};
  }

  if (already_exists) {
    // The result is checked only after both handles are closed, so a failed signal leaves neither
    // open.
    auto signalled = wake->set();
    wake->close();
    created->mutex.close();
    if (!signalled) return SingleInstanceFailed{fmt::format("通知已运行实例失败: {}", signalled.error())};
    return OtherInstanceRuns{};
  }
  return std::make_unique<SingleInstanceGuard>(std::move(created->mutex), std::move(*wake));
}

void wake_main_window(MainWindowWaker& waker) {
  waker.log_wake();
  if (!waker.has_main_window()) return;
  waker.show();
  waker.unminimize();
  waker.set_always_on_top(true);
  waker.set_focus();
  waker.set_always_on_top(false);
}

void spawn_single_instance_waker(SingleInstanceGuard& guard,
                                 std::shared_ptr<MainWindowWaker> waker) {
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // only one starts a thread.
  if (guard.waker_started().exchange(true)) return;
  // The thread holds its own shared pointers, so the event and the waker stay alive even if the
  // guard is destroyed first.
  std::thread([event = guard.wake_event(), waker = std::move(waker)] {
    while (event->wait()) wake_main_window(*waker);
  }).detach();
}

}  // namespace vornw::shell
