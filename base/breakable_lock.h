#pragma once
// A mutex that turns broken when a holder leaves its section by an exception.
// Later users get the owning module's error text instead of a crash.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace vornw {

namespace breakable_lock_detail {
template <class T>
struct LockResult {
  using type = Result<T>;
};
template <class T>
struct LockResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace breakable_lock_detail

// What a body's value becomes under the lock: a Result of it, or the body's
// own Result unchanged.
template <class T>
using lock_result_t = typename breakable_lock_detail::LockResult<T>::type;

class BreakableLock {
 public:
  // `broken_text` is the module's text for a broken lock ("日志写入锁已损坏。").
  explicit BreakableLock(std::string broken_text) : broken_text_(std::move(broken_text)) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Holds the mutex for a scope. When the scope is left by an exception the
  // lock is marked broken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->broken_.store(true);
      lock_->mutex_.unlock();
    }

   private:
    friend class BreakableLock;
    explicit Guard(BreakableLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    BreakableLock* lock_;
    int exceptions_;
  };

  // Takes the lock, or gives the broken text when a holder failed before.
  Result<Guard> lock() {
    mutex_.lock();
    if (broken_.load()) {
      mutex_.unlock();
      return fail(broken_text_);
    }
    return Guard(this);
  }

  // Runs f under the lock. An exception from f marks the lock broken and the
  // call gives the broken text; a broken lock gives the text without running f.
  // When f itself gives a Result, that Result is the answer: the caller sees
  // one Result holding f's value, f's own error text or the broken text.
  template <class F>
  auto run(F&& f) -> lock_result_t<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto guard = lock();
    if (!guard) return fail(guard.error());
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return {};
      } else {
        return std::forward<F>(f)();
      }
    } catch (...) {
      broken_.store(true);
      return fail(broken_text_);
    }
  }

  bool broken() const { return broken_.load(); }
  const std::string& broken_text() const { return broken_text_; }

#ifdef VORNW_TESTING
  // Marks the lock broken, as a failed holder would.
  void break_for_testing() { broken_.store(true); }
#endif

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  std::string broken_text_;
};

// A value that is reached only under its own breakable lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string broken_text) : lock_(std::move(broken_text)) {}

  // Runs f(value) under the lock and gives its result (f's own Result when it
  // gives one); a broken lock (or an exception from f, which breaks it) gives
  // the broken text.
  template <class F>
  auto with_data(F&& f) {
    return lock_.run([&] { return std::forward<F>(f)(value_); });
  }

#ifdef VORNW_TESTING
  void break_lock_for_testing() { lock_.break_for_testing(); }
#endif

 private:
  BreakableLock lock_;
  T value_{};
};

}  // namespace vornw
