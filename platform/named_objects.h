#pragma once
// Named kernel objects of the session-local namespace ("Local\…"): the named
// mutex and the named auto-reset event. Objects live in a per-user runtime
// folder ($XDG_RUNTIME_DIR/vornw, else /tmp/vornw-<uid>, mode 0700). A name
// that begins with "Local\" belongs to the invoking session (see
// invoking_session()): the programs run as root, so the effective user alone
// would let the sessions of two users block each other.
//  - A mutex is a lock on a file; the kernel frees it when the holder dies.
//    "Already exists" means another holder has it.
//  - An event is a Unix datagram socket owned by its creator: set sends one
//    byte, wait receives. Signals sent before anybody waits are kept; a wait
//    takes every pending signal at once, so several sets make one wake.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::platform {

// The runtime folder, created with mode 0700 when missing.
Result<std::filesystem::path> runtime_dir();

// The meeting folder of a game's programs that run as `account`, where the
// windows and semaphores they talk to are registered:
// <ProgramData>/Vorn.net/game-windows/<uid>, made by root when missing; every
// folder of it is root's and only root writes it (mode 0755), so that the
// account can enter it and nothing of it can be replaced. Error: the
// system's error text.
Result<std::filesystem::path> game_meeting_dir(uid_t account);

class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  // Creates the mutex, taking ownership when nobody holds it. `already_exists`
  // tells that another holder has it (this handle then owns nothing).
  // Error: the system's errno value.
  struct Created;
  static std::expected<Created, int> create(std::string_view name);

  bool owned() const { return fd_ >= 0 && owned_; }
  void close();

 private:
  int fd_ = -1;
  bool owned_ = false;
};

struct NamedMutex::Created {
  NamedMutex mutex;
  bool already_exists = false;
};

class NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // Creates the event, or opens the one another process created (auto-reset,
  // not signalled). Error: the system's errno value.
  static std::expected<NamedEvent, int> create_or_open(std::string_view name);

  // Signals the event. Error: the system's errno value.
  std::expected<void, int> set();
  // Waits for a signal; false when the wait failed (closed handle, or a handle
  // that only opened another process's event).
  bool wait();
  // Waits at most `limit`; none on time-out, else as wait().
  std::optional<bool> wait_for(std::chrono::milliseconds limit);
  bool is_creator() const { return fd_ >= 0 && creator_; }
  void close();

 private:
  int fd_ = -1;
  bool creator_ = false;
  std::string path_;
};

// File-system name of a named object ("Local\A.B" → "Local_A.B").
std::string named_object_file_name(std::string_view name);

// The session that started this process: the user who asked for root
// (SUDO_UID, else PKEXEC_UID, when it is a decimal number), else the real
// user, and the display ($DISPLAY, else $WAYLAND_DISPLAY), as "u<uid>" or
// "u<uid>-<display>" with only letters, digits and ".:_-" kept.
std::string invoking_session();

}  // namespace vornw::platform
