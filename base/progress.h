#pragma once
// The two questions a long operation (a download, an unpacking) puts to
// whoever runs it: here is how far I am, and should I stop? The operation
// calls report() as it goes and checks stop_requested() where it can stop
// cleanly; what the numbers become (a task's progress, a dialog's bar) is
// the caller's business.
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace vornw {

class Progress {
 public:
  // `done` of `total` units (bytes, files), `total` absent while unknown.
  // An error ends the operation, which passes the text on.
  virtual Status report(std::uint64_t done, std::optional<std::uint64_t> total) = 0;
  // Whether the operation is to stop at its next check.
  virtual bool stop_requested() = 0;

 protected:
  ~Progress() = default;
};

}  // namespace vornw
