#pragma once
// Only one shell per user session: the first owns a named mutex and waits on a
// named auto-reset wake event; a later start signals the event and ends.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/named_objects.h"

namespace vornw::shell {

inline constexpr const char* kSingleInstanceMutexName =
    "Local\\VornW.ArdentHero.NewRallyNet.SingleInstance.Mutex";
inline constexpr const char* kSingleInstanceWakeName =
    "Local\\VornW.ArdentHero.NewRallyNet.SingleInstance.Wake";

// The first shell's handles, kept for the life of the process.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard(platform::NamedMutex mutex, platform::NamedEvent wake)
      : mutex_(std::move(mutex)), wake_(std::make_shared<platform::NamedEvent>(std::move(wake))) {}

  // Closes the wake event, then the mutex (start-up's early return after the
  // guard was acquired).
  void close();

  platform::NamedMutex& mutex() { return mutex_; }
  const std::shared_ptr<platform::NamedEvent>& wake_event() const { return wake_; }
  std::atomic<bool>& waker_started() { return waker_started_; }

 private:
  platform::NamedMutex mutex_;
  std::shared_ptr<platform::NamedEvent> wake_;
  std::atomic<bool> waker_started_{false};
};

// Another shell owns the mutex; it has been signalled.
struct OtherInstanceRuns {};
// The failure text: "创建单实例互斥锁失败: {code}", "创建单实例唤醒事件失败: {code}"
// or "通知已运行实例失败: {code}" (the system error number in decimal).
struct SingleInstanceFailed {
  std::string text;
};
using SingleInstanceOutcome =
    std::variant<std::unique_ptr<SingleInstanceGuard>, OtherInstanceRuns, SingleInstanceFailed>;

// Creates the mutex and the wake event under the shell's names; signals the
// running shell when the mutex is taken.
SingleInstanceOutcome acquire_single_instance();
// The same under other names (tests run beside a real shell).
SingleInstanceOutcome acquire_single_instance_named(const std::string& mutex_name,
                                                    const std::string& wake_name);

// The window requests a wake makes of the main window, each result ignored.
class MainWindowWaker {
 public:
  virtual ~MainWindowWaker() = default;
  // Logs the wake request (info "platform.single_instance").
  virtual void log_wake() = 0;
  // False when there is no main window.
  virtual bool has_main_window() = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_focus() = 0;
};

// Logs the wake, then shows, unminimises, lifts (always-on-top on), focuses and
// lowers (always-on-top off) the main window when it exists.
void wake_main_window(MainWindowWaker& waker);

// Starts the one wake thread of the process (later calls do nothing): it waits
// on the wake event and calls wake_main_window for each signal it picks up; a
// failed wait ends the thread.
void spawn_single_instance_waker(SingleInstanceGuard& guard,
                                 std::shared_ptr<MainWindowWaker> waker);

}  // namespace vornw::shell
