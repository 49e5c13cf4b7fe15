#pragma once
// Named semaphores of count 1 ("Local\…" names), shared between processes of
// one user. A semaphore is a lock on the file "semaphore-<name>" in the
// runtime folder (see named_objects.h); the process holding the count owns the
// lock, so the count comes back by itself when that process dies.
//
// Each handle takes the count for itself: two handles of one process exclude
// each other as handles of two processes do.
#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace vornw::platform {

class NamedSemaphore {
 public:
  enum class Wait { acquired, timed_out, failed };

  NamedSemaphore() = default;
  NamedSemaphore(NamedSemaphore&& other) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;
  ~NamedSemaphore();

  // Creates the semaphore (initial and maximum count 1), or opens it when it
  // exists. Error: the system's error text.
  static Result<NamedSemaphore> create_or_open(std::string_view name);
  // The same in the meeting folder of the game's programs that run as
  // `account` (message_window.h's game_meeting_dir), made by root (mode
  // 0644): such a program opens it read-only and takes the count as usual.
  static Result<NamedSemaphore> create_or_open_for_game(std::string_view name, uid_t account);

  // Takes the count, waiting at most `limit` (0: one try). A handle that holds
  // the count already times out, as a second wait on a count-1 semaphore does.
  Wait wait(std::chrono::milliseconds limit);
  // Gives the count back. Error "Too many posts were made to a semaphore."
  // when this handle does not hold it.
  Status release();
  // Closes the handle; a count it still holds comes back.
  void close();

  bool is_open() const { return fd_ >= 0; }
  bool holds_count() const { return held_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string name_;
};

}  // namespace vornw::platform
