/*
 * Builds named mutexes and events from files in a private per-user folder, so that separate
 * processes meet by arriving at the same path. Both create functions first get the checked folder,
 * then turn the name into a file name, which carries the invoking session for "Local\" names. The
 * mutex takes a file lock that lasts as long as its descriptor is open. The event binds a datagram
 * socket at its path, or opens the one that a live creator has bound; its creator flag then
 * decides who may wait and who removes the path.
 */
#include "platform/named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace vornw::platform {
namespace {

// Checks what is really there after mkdir, since EEXIST also comes back for a file, a link or
// another user's folder.
std::expected<std::filesystem::path, int> runtime_dir_errno() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    dir = std::filesystem::path(xdg) / "vornw";
  } else {
    dir = fmt::format("/tmp/vornw-{}", static_cast<unsigned>(geteuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  struct stat st {};
  // lstat looks at a link itself, so the S_ISDIR test refuses a link even when it points to a
  // folder of ours.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  // A folder that another user made (or a link planted in /tmp) is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::unexpected(EPERM);
  // Tightens a folder that already had a wider mode: 0755 & 0077 leaves 0055, so it is set to
  // 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno);
  return dir;
}

constexpr std::string_view kLocalPrefix = "Local\\";

// The name as the file system knows it: a session-local name carries the
// invoking session.
std::string object_file_name(std::string_view name) {
  if (!name.starts_with(kLocalPrefix)) return named_object_file_name(name);
  return named_object_file_name(fmt::format("{}{}\\{}", kLocalPrefix, invoking_session(),
                                            name.substr(kLocalPrefix.size())));
}

// Unix socket paths are short (108 bytes): long names are shortened with a hash.
std::string socket_path(const std::filesystem::path& dir, std::string_view name) {
  const std::string file = object_file_name(name);
  std::string path = (dir / ("event-" + file)).string();
  // Strictly less, because the terminating zero needs a byte too: 107 characters fit, 108 do not.
  if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  return (dir / fmt::format("event-{:016x}", std::hash<std::string_view>{}(file))).string();
}

bool is_decimal(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return std::strlen(text) <= 10;
}

// The path must be shorter than sun_path, as the copy takes its terminating zero along.
sockaddr_un make_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

Result<std::filesystem::path> game_meeting_dir(uid_t account) {
  auto data = program_data_dir();
  if (!data) return fail(sys_error_text(ENOENT));
  const std::filesystem::path root = *data / "Vorn.net" / "game-windows";
  const std::vector<std::filesystem::path> steps = {root.parent_path(), root, root / std::to_string(account)};
  // Works from the outermost folder inwards, so that each parent is known to be root's before the
  // next folder is made in it.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return fail(sys_error_text(errno));
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) return fail(sys_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return fail(sys_error_text(EACCES));
    // Vorn.net is the platform's shared folder; the game's folders are ours.
    if (i > 0 && (st.st_mode & 022) != 0 && ::chmod(step.c_str(), 0755) != 0) return fail(sys_error_text(errno));
  }
  return steps.back();
}

Result<std::filesystem::path> runtime_dir() {
  auto dir = runtime_dir_errno();
  if (!dir) return fail(sys_error_text(dir.error()));
  return *dir;
}

std::string named_object_file_name(std::string_view name) {
  std::string out;
  for (char c : name) out += (c == '\\' || c == '/' || c == '\0') ? '_' : c;
  return out;
}

// Processes need the same text here to meet on a "Local\" name. SUDO_UID 1000 with DISPLAY :0
// gives "u1000-:0".
std::string invoking_session() {
  std::string session = "u";
  const char* sudo = std::getenv("SUDO_UID");
  const char* pkexec = std::getenv("PKEXEC_UID");
  if (is_decimal(sudo)) {
    session += sudo;
  } else if (is_decimal(pkexec)) {
    session += pkexec;
  } else {
    session += std::to_string(static_cast<unsigned>(::getuid()));
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') display = std::getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') {
    session += '-';
    for (const char* c = display; *c; ++c) {
      const bool kept = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '.' || *c == ':' || *c == '_' || *c == '-';
      session += kept ? *c : '_';
    }
  }
  return session;
}

// ---- NamedMutex

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

NamedMutex::~NamedMutex() { close(); }

// Closing the descriptor is what gives up the lock. The file itself stays: if it were unlinked, a
// newcomer could lock a fresh file of that name while somebody still held the old one.
void NamedMutex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

std::expected<NamedMutex::Created, int> NamedMutex::create(std::string_view name) {
  auto dir = runtime_dir_errno();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / ("mutex-" + object_file_name(name));
  // O_CLOEXEC keeps a program started by the holder from inheriting the descriptor, and with it
  // the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno);
  Created created;
  created.mutex.fd_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    created.mutex.owned_ = true;
  } else if (errno == EWOULDBLOCK) {
    // The handle keeps its descriptor but never tries the lock again, so it does not become the
    // owner when the holder leaves.
    created.already_exists = true;
  } else {
    int err = errno;
    return std::unexpected(err);
  }
  return created;
}

// ---- NamedEvent

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      creator_(std::exchange(other.creator_, false)),
      path_(std::move(other.path_)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    creator_ = std::exchange(other.creator_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedEvent::~NamedEvent() { close(); }

void NamedEvent::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // An opener leaves the path alone; removing it would cut later callers off from the live
    // creator.
    if (creator_) ::unlink(path_.c_str());
  }
  fd_ = -1;
  creator_ = false;
}

// bind itself decides who is the creator, because it makes the socket file or fails in one step.
// The second round is for binding again after a dead creator's file was removed.
std::expected<NamedEvent, int> NamedEvent::create_or_open(std::string_view name) {
  auto dir = runtime_dir_errno();
  if (!dir) return std::unexpected(dir.error());
  NamedEvent event;
  event.path_ = socket_path(*dir, name);
  event.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (event.fd_ < 0) return std::unexpected(errno);
  auto address = make_address(event.path_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::bind(event.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      event.creator_ = true;
      return event;
    }
    if (errno != EADDRINUSE) return std::unexpected(errno);
    // The name is taken: by a live creator (open it), or left behind by one
    // that died (take it over).
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::unexpected(errno);
    // Connecting a datagram socket sends nothing; it succeeds while a socket is bound there and
    // gives ECONNREFUSED when just the file is left. A separate probe keeps event.fd_ free for the
    // next bind or for set().
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int err = errno;
    ::close(probe);
    if (rc == 0) return event;
    if (err != ECONNREFUSED) return std::unexpected(err);
    ::unlink(event.path_.c_str());
  }
  return std::unexpected(EADDRINUSE);
}

std::expected<void, int> NamedEvent::set() {
  if (fd_ < 0) return std::unexpected(EBADF);
  auto address = make_address(path_);
  const char byte = 1;
  // Sends by path, so creator and opener signal the same way, and a missing creator shows up as an
  // error.
  ssize_t sent = ::sendto(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&address), sizeof address);
  // A full queue already holds a pending signal: the event is set.
  if (sent < 0 && errno != EAGAIN) return std::unexpected(errno);
  return {};
}

std::optional<bool> NamedEvent::wait_for(std::chrono::milliseconds limit) {
  // An opener's socket is not bound to the path and would get no signal, so it fails at once
  // instead of blocking.
  if (fd_ < 0 || !creator_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  for (;;) {
    int rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) return std::nullopt;
    break;
  }
  if ((pfd.revents & POLLIN) == 0) return false;
  // Auto-reset: take every signal that is waiting.
  char buffer[64];
  // Each recv takes one datagram: after three sets, three calls return 1 and the fourth fails on
  // the empty queue, which ends the loop.
  while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  return true;
}

bool NamedEvent::wait() { return wait_for(std::chrono::milliseconds(-1)).value_or(false); }

}  // namespace vornw::platform
