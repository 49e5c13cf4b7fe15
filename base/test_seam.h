#pragma once
// One test seam: a value a test puts in place of what the code would use (a
// free-space figure, a clock, a hook called at a step), read by the code at
// that point. Only a test build has seams; a file that declares one does so
// inside #ifdef VORNW_TESTING, and the code reads it there too:
//
//   #ifdef VORNW_TESTING
//   TestSeam<std::uint64_t> free_space_seam;
//   void set_free_space_for_testing(std::optional<std::uint64_t> bytes) { free_space_seam.set_for_testing(bytes); }
//   #endif
//   ...
//   #ifdef VORNW_TESTING
//   if (auto bytes = free_space_seam.get()) return *bytes;
//   #endif
//
// set and get may be called from any thread; get() returns a copy, so a hook
// that another test clears while it runs stays alive until it returns.
#ifndef VORNW_TESTING
#error "test seams exist only in a test build"
#endif

#include <mutex>
#include <optional>
#include <utility>

namespace vornw {

template <class T>
class TestSeam {
 public:
  // Puts `value` in place (nullopt takes it away).
  void set_for_testing(std::optional<T> value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }
  void reset_for_testing() { set_for_testing(std::nullopt); }

  // The value in place, if a test put one.
  std::optional<T> get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace vornw
