#pragma once
// What a long operation (a download, an unpacking, a copy) tells its caller
// and asks of it while it runs: how far it is, and whether to stop. The
// operation takes one by pointer (null: nobody listens and nothing stops it),
// calls it on its own thread only, and keeps it no longer than the call.
#include <cstdint>

namespace vornw::platform {

class Progress {
 public:
  // `done` units of `total` so far (bytes, entries: the operation says which);
  // `total` 0 when it is not known yet. An operation that starts over (a
  // retried transfer) reports from 0 again.
  virtual void report(std::uint64_t done, std::uint64_t total) = 0;
  // Whether the operation should end now; it then ends at its next check as
  // stopped, with what it has written left as its own documentation says.
  virtual bool stop_requested() { return false; }

 protected:
  ~Progress() = default;
};

}  // namespace vornw::platform
