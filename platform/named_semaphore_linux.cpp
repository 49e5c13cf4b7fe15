/*
 * Builds a count-1 semaphore out of an flock on a file that each handle opens for itself. The lock
 * belongs to the open file description, so separately opened handles exclude one another even
 * inside one process. Opening takes nothing; wait() gets the lock by polling, release() unlocks,
 * and close() drops lock and descriptor together. held_ mirrors whether this handle has the lock.
 */
#include "platform/named_semaphore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/named_objects.h"

namespace vornw::platform {

NamedSemaphore::NamedSemaphore(NamedSemaphore&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)), name_(std::move(other.name_)) {}

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& other) noexcept {
  if (this != &other) {
    // Our own lock and descriptor go first: overwriting fd_ would leave the file locked with no
    // handle to free it.
    close();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

NamedSemaphore::~NamedSemaphore() { close(); }

Result<NamedSemaphore> NamedSemaphore::create_or_open(std::string_view name) {
  auto dir = runtime_dir();
  if (!dir) return fail(dir.error());
  const auto path = *dir / ("semaphore-" + named_object_file_name(name));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sys_error_text(errno));
  NamedSemaphore semaphore;
  semaphore.fd_ = fd;
  semaphore.name_ = std::string(name);
  return semaphore;
}

Result<NamedSemaphore> NamedSemaphore::create_or_open_for_game(std::string_view name, uid_t account) {
  auto dir = game_meeting_dir(account);
  if (!dir) return fail(dir.error());
  const auto path = *dir / ("semaphore-" + named_object_file_name(name));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(sys_error_text(errno));
  NamedSemaphore semaphore;
  semaphore.fd_ = fd;
  semaphore.name_ = std::string(name);
  return semaphore;
}

NamedSemaphore::Wait NamedSemaphore::wait(std::chrono::milliseconds limit) {
  if (fd_ < 0) return Wait::failed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // flock succeeds again on a descriptor that already has the lock, so held_ is tested first; a
    // holder just runs into the deadline.
    if (!held_) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return Wait::acquired;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return Wait::failed;
    }
    // Tested after the try, so a limit of 0 still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return Wait::timed_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Status NamedSemaphore::release() {
  if (fd_ < 0 || !held_) return fail("Too many posts were made to a semaphore.");
  if (::flock(fd_, LOCK_UN) != 0) return fail(sys_error_text(errno));
  held_ = false;
  return {};
}

void NamedSemaphore::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace vornw::platform
