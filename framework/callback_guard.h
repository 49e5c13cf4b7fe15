#pragma once
// No exception crosses a GTK or WebKit callback: the framework runs the
// application's handlers (and its own callback bodies) through one guard, which
// writes one line to the standard error stream for an exception and goes on.
// A handler whose failure must end the program throws FatalError: the guard
// writes its text and ends the process with exit code 101.
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vornw::framework {

struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The guard's report: "error in {where}: {what}" on the standard error stream;
// for a FatalError its text alone, then the process ends with 101.
void report_callback_failure(std::string_view where, std::exception_ptr error) noexcept;

// Runs `fn`; an exception is reported and gives `fallback`.
template <class R, class F>
R guarded(std::string_view where, R fallback, F&& fn) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    report_callback_failure(where, std::current_exception());
    return fallback;
  }
}

template <class F>
void guarded(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    report_callback_failure(where, std::current_exception());
  }
}

}  // namespace vornw::framework
