/*
 * Rethrows a caught exception to sort it by type and writes it as one flushed line; for a
 * FatalError it also flushes standard output, because the _exit that follows would drop whatever
 * is still buffered.
 */
#include "framework/callback_guard.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vornw::framework {

void report_callback_failure(std::string_view where, std::exception_ptr error) noexcept {
  std::string what = "unknown exception";
  bool fatal = false;
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& e) {
    what = e.what();
    fatal = true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string line = fatal ? what + "\n" : "error in " + std::string(where) + ": " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (fatal) {
    std::fflush(stdout);
    ::_exit(101);
  }
}

}  // namespace vornw::framework
