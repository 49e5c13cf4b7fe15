#include "platform/message_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/little_endian.h"
#include "base/utf.h"
#include "platform/known_folders.h"
#include "platform/named_objects.h"

namespace vornw::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRequestMagic = 0x314D5756;  // "VWM1"
constexpr std::uint32_t kReplyMagic = 0x31525756;    // "VWR1"
constexpr std::uint8_t kPost = 1;
constexpr std::uint8_t kSend = 2;
constexpr std::uint8_t kHasCopyData = 1;
constexpr std::uint8_t kHasBytes = 2;
constexpr std::uint8_t kKeep = 4;
constexpr std::uint32_t kKeptReplyMagic = 0x32525756;  // "VWR2": the connection stays open
constexpr std::uint32_t kMaxCopyBytes = 64u << 20;
constexpr std::size_t kHeaderSize = 32;
constexpr auto kFrameReadLimit = std::chrono::seconds(5);

constexpr const char* kInvalidHandle = "Invalid window handle.";
constexpr const char* kAccessDenied = "Access is denied.";
constexpr const char* kTimedOut = "This operation returned because the timeout period expired.";

// ---- the calling thread's windows and queue

// An accepted connection whose request is still arriving. Its bytes stay here,
// where a copy-data's lpData points, until the procedure has returned.
struct Connection {
  int fd = -1;
  std::vector<unsigned char> data;
  std::size_t got = 0;
  std::chrono::steady_clock::time_point deadline;
  bool closed = false;  // the peer ended before the request was whole
  // Kept open after a request for the sender's next ones; with no byte of the
  // next request yet it is idle: no time limit, and it holds up nobody.
  bool kept = false;

  bool idle() const { return kept && got == 0 && !closed; }

  Connection() = default;
  Connection(Connection&& other) noexcept
      : fd(std::exchange(other.fd, -1)), data(std::move(other.data)), got(other.got),
        deadline(other.deadline), closed(other.closed), kept(other.kept) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
      data = std::move(other.data);
      got = other.got;
      deadline = other.deadline;
      closed = other.closed;
      kept = other.kept;
    }
    return *this;
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

struct ThreadQueue;

struct WindowRecord {
  WindowHandle handle = 0;
  std::string class_name;
  std::string title;
  WindowProc proc;
  std::shared_ptr<ThreadQueue> queue;
  fs::path socket_path;
  fs::path info_path;
  int listen_fd = -1;
  // A window of a game's meeting folder also takes that account's processes.
  std::optional<uid_t> also_accepted;
  // Accepted connections in the order they were accepted; only the first is
  // served, so messages keep their order. Touched only by the owning thread.
  std::deque<Connection> connections;
};

// The posted messages and the windows of one thread. Everything here is read
// and changed only by that thread: the other threads and processes reach its
// windows through their sockets, which the thread reads itself while it waits
// for a message.
struct ThreadQueue {
  std::deque<Msg> posted;
  bool quit = false;
  int quit_code = 0;
  std::thread::id owner = std::this_thread::get_id();
  std::vector<std::shared_ptr<WindowRecord>> windows;
  std::vector<pollfd> poll_fds;  // reused by every wait
};

std::mutex registry_mutex;
std::unordered_map<std::string, WindowProc>& classes() {
  static auto* map = new std::unordered_map<std::string, WindowProc>;
  return *map;
}
std::unordered_map<WindowHandle, std::shared_ptr<WindowRecord>>& windows() {
  static auto* map = new std::unordered_map<WindowHandle, std::shared_ptr<WindowRecord>>;
  return *map;
}

void destroy_owned_windows(ThreadQueue& queue);

// The thread's queue; a thread that ends takes its windows with it.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  ~QueueHolder() { destroy_owned_windows(*queue); }
};
thread_local QueueHolder this_thread_queue;

std::shared_ptr<WindowRecord> find_record(WindowHandle handle) {
  // The calling thread's own windows need no lock.
  for (const auto& record : this_thread_queue.queue->windows)
    if (record->handle == handle) return record;
  std::lock_guard lock(registry_mutex);
  auto it = windows().find(handle);
  return it == windows().end() ? nullptr : it->second;
}

std::int64_t call_proc(const Msg& msg) {
  auto record = find_record(msg.hwnd);
  if (!record || !record->proc) return 0;
  return record->proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

// ---- the window folder

Result<fs::path> make_windows_dir() {
  auto dir = runtime_dir();
  if (!dir) return fail(dir.error());
  fs::path path = *dir / "windows";
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error_text(errno));
  return path;
}

// The folder of the windows, made once per runtime folder.
Result<fs::path> windows_dir() {
  static std::mutex cache_mutex;
  static std::string cached_for;
  static fs::path cached;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string key = xdg ? xdg : "";
  {
    std::lock_guard lock(cache_mutex);
    if (!cached.empty() && cached_for == key) return cached;
  }
  auto made = make_windows_dir();
  if (!made) return made;
  std::lock_guard lock(cache_mutex);
  cached_for = key;
  cached = *made;
  return cached;
}

std::string handle_name(WindowHandle handle) { return fmt::format("{:08x}", handle); }

// A Unix socket's address for `path`. A path past the address's 108 bytes
// (a deep ProgramData) is reached through its folder held open:
// "/proc/self/fd/<n>/<name>", valid while this object lives, which is as long
// as a bind or connect needs it.
struct SocketAddress {
  sockaddr_un address{};
  int folder = -1;
  SocketAddress() = default;
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  ~SocketAddress() {
    if (folder >= 0) ::close(folder);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

bool make_address(const fs::path& path, SocketAddress& out) {
  out.address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(out.address.sun_path)) {
    out.folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.folder < 0) return false;
    text = fmt::format("/proc/self/fd/{}/{}", out.folder, path.filename().string());
    if (text.size() >= sizeof(out.address.sun_path)) return false;
  }
  std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred.uid;
}

// ---- the meeting folders of the games' programs

// <ProgramData>/Vorn.net/game-windows: one folder per account that a game's
// programs run as, made by root, which only root can write.
std::optional<fs::path> game_windows_root() {
  auto data = program_data_dir();
  if (!data) return std::nullopt;
  return *data / "Vorn.net" / "game-windows";
}

// The meeting folder's window folder, made (as root) when missing.
Result<fs::path> make_game_windows_dir(uid_t account) {
  auto dir = game_meeting_dir(account);
  if (!dir) return fail(dir.error());
  const fs::path windows = *dir / "windows";
  if (::mkdir(windows.c_str(), 0755) != 0 && errno != EEXIST) return fail(sys_error_text(errno));
  struct stat st {};
  if (::lstat(windows.c_str(), &st) != 0) return fail(sys_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return fail(sys_error_text(EACCES));
  if ((st.st_mode & 022) != 0 && ::chmod(windows.c_str(), 0755) != 0) return fail(sys_error_text(errno));
  return windows;
}

// The meeting folders this process takes part in: root reaches every one,
// an account only its own.
std::vector<fs::path> game_windows_dirs() {
  std::vector<fs::path> out;
  auto root = game_windows_root();
  if (!root) return out;
  if (::geteuid() != 0) {
    out.push_back(*root / std::to_string(::geteuid()) / "windows");
    return out;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*root, ec)) out.push_back(entry.path() / "windows");
  return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class ReadEnd { done, timed_out, closed };

// Reads exactly `size` bytes before `deadline` (none: no limit).
ReadEnd read_bytes(int fd, unsigned char* data, std::size_t size,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (size > 0) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadEnd::timed_out;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return ReadEnd::timed_out;
      if (ready < 0) return ReadEnd::closed;
    }
    const ssize_t n = ::recv(fd, data, size, deadline ? MSG_DONTWAIT : MSG_WAITALL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReadEnd::closed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ReadEnd::done;
}

// ---- the receiving side: the window's own thread reads its socket

void answer(int fd, std::uint32_t status, std::int64_t result, std::uint32_t magic = kReplyMagic) {
  unsigned char reply[16];
  put_le32(reply, magic);
  put_le32(reply + 4, status);
  put_le64(reply + 8, static_cast<std::uint64_t>(result));
  write_all(fd, reinterpret_cast<const char*>(reply), sizeof reply);
}

// How many bytes the request needs in all, as far as its first bytes tell
// (none: a request to drop).
std::optional<std::size_t> request_size(const Connection& c) {
  if (c.got < kHeaderSize) return kHeaderSize;
  const std::uint8_t flags = c.data[5];
  if (le32(c.data.data()) != kRequestMagic) return std::nullopt;
  if (!(flags & kHasCopyData)) return kHeaderSize;
  constexpr std::size_t with_copy = kHeaderSize + 12;
  if (c.got < with_copy || !(flags & kHasBytes)) return with_copy;
  const std::uint32_t cb_data = le32(c.data.data() + kHeaderSize + 8);
  if (cb_data > kMaxCopyBytes) return std::nullopt;
  return with_copy + cb_data;
}

enum class Progress { whole, waiting, dropped };

// Whether more of the request is awaited (a whole or a broken one is not read
// again, so its end of file does not wake the loop).
bool still_arriving(const Connection& c) {
  if (c.closed) return false;
  const auto need = request_size(c);
  return need && c.got < *need;
}

// Reads what has arrived without waiting. The buffer grows with the bytes that
// came, not with the size a request announces.
Progress read_available(Connection& c) {
  for (;;) {
    const auto need = request_size(c);
    if (!need) return Progress::dropped;
    if (c.got >= *need) return Progress::whole;
    if (c.data.size() < *need) {
      const std::size_t grown = std::max<std::size_t>(c.data.size() * 2, 4096);
      c.data.resize(std::min(*need, grown));
    }
    const ssize_t n = ::recv(c.fd, c.data.data() + c.got, c.data.size() - c.got, MSG_DONTWAIT);
    if (n > 0) {
      // The next request on a kept connection has its time from its first byte.
      if (c.got == 0 && c.kept) c.deadline = std::chrono::steady_clock::now() + kFrameReadLimit;
      c.got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::waiting;
    return Progress::dropped;  // a liveness probe, a sender that is done, or a broken peer
  }
}

// At most this many connections of one window stay open for their senders.
constexpr std::size_t kKeptConnections = 32;

std::size_t kept_count(const WindowRecord& record) {
  return static_cast<std::size_t>(
      std::count_if(record.connections.begin(), record.connections.end(), [](const Connection& c) { return c.kept; }));
}

// A whole request of a window's connection: a posted message joins the
// thread's queue, a sent one runs its procedure at once and is answered.
// Gives the connection back when it stays open for the sender's next request.
std::optional<Connection> serve_request(const std::shared_ptr<WindowRecord>& record, Connection c) {
  const unsigned char* header = c.data.data();
  const std::uint8_t kind = header[4];
  const std::uint8_t flags = header[5];
  Msg msg{le32(header + 8), le32(header + 12), le64(header + 16),
          static_cast<std::int64_t>(le64(header + 24))};
  CopyDataStruct copy;
  if (flags & kHasCopyData) {
    copy.dw_data = le64(header + kHeaderSize);
    copy.cb_data = le32(header + kHeaderSize + 8);
    if (flags & kHasBytes) {
      static const unsigned char kNoBytes = 0;
      copy.lp_data = copy.cb_data == 0 ? static_cast<const void*>(&kNoBytes) : header + kHeaderSize + 12;
    }
    msg.lparam = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&copy));
  } else if (msg.message == WM_COPYDATA) {
    // A copy data message without its data: the procedure gets none, never
    // the sender's number as a pointer.
    msg.lparam = 0;
  }
  if (msg.hwnd != record->handle) {
    if (kind == kSend) answer(c.fd, 1, 0);
    return std::nullopt;
  }
  // A connection already kept stays so; a sent message may ask for it.
  const bool keep = c.kept || (kind == kSend && (flags & kKeep) && kept_count(*record) < kKeptConnections);
  if (kind == kPost) {
    // Copy data is only ever sent: a posted one is dropped.
    if (!(flags & kHasCopyData) && msg.message != WM_COPYDATA) record->queue->posted.push_back(msg);
  } else if (kind == kSend) {
    std::int64_t result = 0;
    try {
      result = record->proc ? record->proc(msg.hwnd, msg.message, msg.wparam, msg.lparam) : 0;
    } catch (...) {
      result = 0;
    }
    // A window destroyed by its own procedure keeps nothing open.
    const bool stays = keep && record->listen_fd >= 0;
    answer(c.fd, 0, result, stays ? kKeptReplyMagic : kReplyMagic);
    if (!stays) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!keep || record->listen_fd < 0) return std::nullopt;
  c.kept = true;
  c.got = 0;
  return c;
}

// Serves the first whole request among the thread's windows; false when none
// is whole yet. A window's connections are served in the order they were
// accepted, an idle kept one holding up nobody; dropped connections are
// closed on the way.
bool serve_one(ThreadQueue& queue) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < queue.windows.size(); ++i) {
    const auto record = queue.windows[i];
    auto& connections = record->connections;
    for (auto it = connections.begin(); it != connections.end();) {
      const auto need = request_size(*it);
      if (need && it->got >= *need) {
        Connection c = std::move(*it);
        connections.erase(it);
        // The procedure may destroy windows or wait for messages itself:
        // nothing of the queue is held across it.
        if (auto kept = serve_request(record, std::move(c)); kept && record->listen_fd >= 0)
          record->connections.push_back(std::move(*kept));
        return true;
      }
      if (it->idle()) {
        ++it;
        continue;
      }
      if (need && !it->closed && it->deadline > now) break;
      it = connections.erase(it);
    }
  }
  return false;
}

// Takes a new connection of the window; another user's is closed unread.
void accept_connection(WindowRecord& record) {
  const int fd = ::accept4(record.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Connection c;
  c.fd = fd;
  const auto uid = peer_uid(fd);
  if (!uid || (*uid != ::geteuid() && uid != record.also_accepted)) return;
  c.deadline = std::chrono::steady_clock::now() + kFrameReadLimit;
  if (read_available(c) == Progress::dropped) c.closed = true;
  record.connections.push_back(std::move(c));
}

// At most this many new connections of one window are read ahead of the one
// being served; the rest wait in the socket's backlog.
constexpr std::size_t kConnectionsAhead = 64;

// Waits until a socket of the thread's windows has something to read and
// reads it; returns at the first request's time limit.
void wait_for_requests(ThreadQueue& queue, bool block) {
  auto& fds = queue.poll_fds;
  fds.clear();
  auto deadline = std::chrono::steady_clock::time_point::max();
  for (const auto& record : queue.windows) {
    if (record->connections.size() - kept_count(*record) < kConnectionsAhead)
      fds.push_back({record->listen_fd, POLLIN, 0});
    for (const auto& c : record->connections) {
      if (!still_arriving(c)) continue;
      fds.push_back({c.fd, POLLIN, 0});
      if (!c.idle()) deadline = std::min(deadline, c.deadline);
    }
  }
  int wait_ms = -1;
  if (!block) {
    wait_ms = 0;
  } else if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
  }
  const int ready = ::poll(fds.data(), fds.size(), wait_ms);
  if (ready <= 0) return;
  // The descriptors were gathered in the order walked here again.
  std::size_t at = 0;
  for (std::size_t i = 0; i < queue.windows.size() && at < fds.size(); ++i) {
    const auto record = queue.windows[i];
    std::size_t listen_at = fds.size();
    if (fds[at].fd == record->listen_fd) listen_at = at++;
    for (auto& c : record->connections) {
      if (at >= fds.size()) break;
      if (!still_arriving(c)) continue;
      if (fds[at].revents != 0 && read_available(c) == Progress::dropped) c.closed = true;
      ++at;
    }
    if (listen_at < fds.size() && (fds[listen_at].revents & POLLIN)) accept_connection(*record);
  }
}

// Takes a window out of the registry, the thread and the window folder; its
// queued posted messages go, and senders still waiting are told it is gone.
void unregister(const std::shared_ptr<WindowRecord>& record) {
  {
    std::lock_guard lock(registry_mutex);
    windows().erase(record->handle);
  }
  auto& queue = *record->queue;
  std::erase(queue.windows, record);
  std::erase_if(queue.posted, [&](const Msg& m) { return m.hwnd == record->handle; });
  std::error_code ec;
  fs::remove(record->info_path, ec);
  fs::remove(record->socket_path, ec);
  ::close(std::exchange(record->listen_fd, -1));
  for (auto& c : record->connections) {
    (void)read_available(c);
    if (c.got >= kHeaderSize && c.data[4] == kSend) answer(c.fd, 1, 0);
  }
  record->connections.clear();
}

void destroy_owned_windows(ThreadQueue& queue) {
  std::vector<WindowHandle> owned;
  for (const auto& record : queue.windows) owned.push_back(record->handle);
  for (WindowHandle handle : owned) destroy_window(handle);
}

// ---- the sending side

struct Peer {
  int fd = -1;
  Peer() = default;
  Peer(Peer&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Peer& operator=(Peer&&) = delete;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

struct WindowInfo {
  WindowHandle handle = 0;
  std::string class_name;
  std::string title;
  long long created = 0;
};

std::optional<WindowInfo> read_info(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    const auto json = nlohmann::json::parse(in);
    WindowInfo info;
    info.handle = json.at("hwnd").get<WindowHandle>();
    info.class_name = json.at("class").get<std::string>();
    info.title = json.at("title").get<std::string>();
    info.created = json.value("created", 0LL);
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Connects to a window's socket. ECONNREFUSED and ENOENT mean a window whose
// process has gone: its files are removed.
Result<Peer> connect_window(WindowHandle handle) {
  // The window lies in our runtime folder or in a game's meeting folder,
  // which only root writes: there a window is root's.
  std::optional<fs::path> dir;
  bool meeting = false;
  if (auto own = windows_dir(); own) {
    struct stat st {};
    if (::lstat((*own / (handle_name(handle) + ".sock")).c_str(), &st) == 0) dir = *own;
  }
  if (!dir) {
    for (const auto& game : game_windows_dirs()) {
      struct stat st {};
      if (::lstat((game / (handle_name(handle) + ".sock")).c_str(), &st) == 0) {
        dir = game;
        meeting = true;
        break;
      }
    }
  }
  if (!dir) {
    auto own = windows_dir();
    if (!own) return fail(own.error());
    dir = *own;
  }
  const fs::path socket_path = *dir / (handle_name(handle) + ".sock");
  SocketAddress address;
  if (handle == 0 || !make_address(socket_path, address)) return fail(kInvalidHandle);
  Peer peer;
  peer.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer.fd < 0) return fail(sys_error_text(errno));
  int rc;
  do {
    rc = ::connect(peer.fd, address.get(), sizeof address.address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == ECONNREFUSED) {
      std::error_code ec;
      fs::remove(*dir / (handle_name(handle) + ".info"), ec);
      fs::remove(socket_path, ec);
    }
    if (err == ECONNREFUSED || err == ENOENT) return fail(kInvalidHandle);
    return fail(sys_error_text(err));
  }
  const auto uid = peer_uid(peer.fd);
  if (!uid || (*uid != ::geteuid() && !(meeting && *uid == 0))) return fail(kAccessDenied);
  return peer;
}

// One request: the fixed part, the copy-data part when flagged, the bytes.
struct Frame {
  unsigned char head[kHeaderSize + 12] = {};
  std::size_t head_size = kHeaderSize;
  std::span<const std::uint8_t> bytes;
};

Frame request_frame(std::uint8_t kind, std::uint8_t flags, WindowHandle window, std::uint32_t message,
                    std::uint64_t wparam, std::int64_t lparam) {
  Frame frame;
  put_le32(frame.head, kRequestMagic);
  frame.head[4] = kind;
  frame.head[5] = flags;
  put_le32(frame.head + 8, window);
  put_le32(frame.head + 12, message);
  put_le64(frame.head + 16, wparam);
  put_le64(frame.head + 24, static_cast<std::uint64_t>(lparam));
  return frame;
}

// Writes the whole frame, gathering its parts in one call where it fits.
bool write_frame(int fd, const Frame& frame) {
  iovec parts[2] = {{const_cast<unsigned char*>(frame.head), frame.head_size},
                    {const_cast<std::uint8_t*>(frame.bytes.data()), frame.bytes.size()}};
  iovec* next = parts;
  int count = frame.bytes.empty() ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

// The connections this thread keeps open to windows that agreed to it, so
// that its next messages to them need no new connection. One per window, so
// the thread's messages to a window keep their order; a few windows at most.
struct KeptPeers {
  pid_t pid = ::getpid();  // a forked child does not share its parent's
  std::vector<std::pair<WindowHandle, int>> peers;
  ~KeptPeers() {
    if (pid == ::getpid())
      for (const auto& [window, fd] : peers) ::close(fd);
  }
};
thread_local KeptPeers kept_peers;
constexpr std::size_t kKeptPeers = 8;

int take_kept_peer(WindowHandle window) {
  if (kept_peers.pid != ::getpid()) {
    kept_peers.peers.clear();  // the parent's, left to it
    kept_peers.pid = ::getpid();
  }
  for (auto it = kept_peers.peers.begin(); it != kept_peers.peers.end(); ++it) {
    if (it->first != window) continue;
    const int fd = it->second;
    kept_peers.peers.erase(it);
    return fd;
  }
  return -1;
}

void keep_peer(WindowHandle window, int fd) {
  if (kept_peers.peers.size() >= kKeptPeers) {
    ::close(kept_peers.peers.front().second);
    kept_peers.peers.erase(kept_peers.peers.begin());
  }
  kept_peers.peers.emplace_back(window, fd);
}

enum class Exchange { answered, timed_out, closed };

struct Answer {
  Exchange end = Exchange::closed;
  std::uint32_t magic = 0;
  std::uint32_t status = 0;
  std::int64_t result = 0;
};

// Writes the frame and, for a sent message, reads the reply.
Answer exchange(int fd, const Frame& frame, bool wait_reply,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!write_frame(fd, frame)) return {};
  if (!wait_reply) return {Exchange::answered};
  unsigned char reply[16];
  switch (read_bytes(fd, reply, sizeof reply, deadline)) {
    case ReadEnd::done: break;
    case ReadEnd::timed_out: return {Exchange::timed_out};
    case ReadEnd::closed: return {};
  }
  return {Exchange::answered, le32(reply), le32(reply + 4), static_cast<std::int64_t>(le64(reply + 8))};
}

Result<std::int64_t> result_of(const Answer& answer) {
  if ((answer.magic != kReplyMagic && answer.magic != kKeptReplyMagic) || answer.status != 0)
    return fail(kInvalidHandle);
  return answer.result;
}

// Sends a whole frame and, for a sent message, waits for the result. A
// connection kept from an earlier send is used first; one the window has
// closed meanwhile (it was destroyed, or its thread ended) is given up, and
// a new connection then finds the window or its absence.
Result<std::int64_t> transact(WindowHandle window, Frame frame, bool wait_reply,
                              std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  if (const int kept = take_kept_peer(window); kept >= 0) {
    frame.head[5] |= kKeep;
    const Answer answer = exchange(kept, frame, wait_reply, deadline);
    if (answer.end == Exchange::answered && (!wait_reply || answer.magic == kKeptReplyMagic)) {
      keep_peer(window, kept);
    } else {
      ::close(kept);
    }
    if (answer.end == Exchange::answered) return wait_reply ? result_of(answer) : Result<std::int64_t>(0);
    if (answer.end == Exchange::timed_out) return fail(kTimedOut);
    frame.head[5] &= static_cast<std::uint8_t>(~kKeep);
  }
  auto peer = connect_window(window);
  if (!peer) return fail(peer.error());
  // Only a sent message asks to keep the connection: its reply tells whether
  // the window agreed, which a post could not.
  if (wait_reply) frame.head[5] |= kKeep;
  const Answer answer = exchange(peer->fd, frame, wait_reply, deadline);
  switch (answer.end) {
    case Exchange::answered: break;
    case Exchange::timed_out: return fail(kTimedOut);
    case Exchange::closed: return fail(kInvalidHandle);
  }
  if (!wait_reply) return 0;
  if (answer.magic == kKeptReplyMagic) keep_peer(window, std::exchange(peer->fd, -1));
  return result_of(answer);
}

// A send from a window's own thread runs its procedure at once.
std::optional<std::int64_t> send_to_own_window(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                               std::int64_t lparam) {
  auto record = find_record(window);
  if (!record || record->queue->owner != std::this_thread::get_id()) return std::nullopt;
  return call_proc(Msg{window, message, wparam, lparam});
}

std::string fold_case(std::string_view text) { return ascii_lower(text); }

}  // namespace

Status register_window_class(std::string_view class_name, WindowProc proc) {
  std::lock_guard lock(registry_mutex);
  auto [it, inserted] = classes().emplace(fold_case(class_name), std::move(proc));
  if (!inserted) return fail("Class already exists.");
  return {};
}

namespace {

Result<WindowHandle> create_window_in(std::string_view class_name, std::string_view title,
                                      std::optional<uid_t> game_account) {
  WindowProc proc;
  {
    std::lock_guard lock(registry_mutex);
    auto it = classes().find(fold_case(class_name));
    if (it == classes().end()) return fail("Cannot find window class.");
    proc = it->second;
  }
  auto dir = game_account ? make_game_windows_dir(*game_account) : windows_dir();
  if (!dir) return fail(dir.error());
  auto record = std::make_shared<WindowRecord>();
  record->also_accepted = game_account;
  record->class_name = std::string(class_name);
  record->title = std::string(title);
  record->proc = std::move(proc);
  record->queue = this_thread_queue.queue;
  record->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (record->listen_fd < 0) return fail(sys_error_text(errno));
  for (int attempt = 0;; ++attempt) {
    std::uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<std::uint32_t>(::getpid() + attempt);
    const WindowHandle handle = (random & 0x7FFFFFF0u) | 0x10u;
    record->socket_path = *dir / (handle_name(handle) + ".sock");
    SocketAddress address;
    if (!make_address(record->socket_path, address)) {
      ::close(record->listen_fd);
      return fail(sys_error_text(ENAMETOOLONG));
    }
    if (::bind(record->listen_fd, address.get(), sizeof address.address) == 0) {
      record->handle = handle;
      break;
    }
    if (errno != EADDRINUSE || attempt > 64) {
      const int err = errno;
      ::close(record->listen_fd);
      return fail(sys_error_text(err));
    }
  }
  record->info_path = *dir / (handle_name(record->handle) + ".info");
  const auto cleanup = [&](int err) {
    ::close(record->listen_fd);
    std::error_code ec;
    fs::remove(record->socket_path, ec);
    return fail(sys_error_text(err));
  };
  // In a meeting folder the account may connect; the window checks who did.
  ::chmod(record->socket_path.c_str(), game_account ? 0666 : 0600);
  // Connections wait in the backlog until the window's thread reads them;
  // the kernel caps this at its own limit.
  if (::listen(record->listen_fd, 4096) != 0) return cleanup(errno);
  const nlohmann::json info = {
      {"hwnd", record->handle},
      {"class", record->class_name},
      {"title", record->title},
      {"pid", static_cast<long long>(::getpid())},
      {"created", std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count()}};
  if (auto written = write_file_atomic(record->info_path, info.dump(), 0644); !written) return cleanup(EIO);
  {
    std::lock_guard lock(registry_mutex);
    windows()[record->handle] = record;
  }
  record->queue->windows.push_back(record);
  return record->handle;
}

}  // namespace

Result<WindowHandle> create_window(std::string_view class_name, std::string_view title) {
  return create_window_in(class_name, title, std::nullopt);
}

Result<WindowHandle> create_game_window(std::string_view class_name, std::string_view title, uid_t account) {
  if (::geteuid() != 0) return fail(sys_error_text(EPERM));
  return create_window_in(class_name, title, account);
}



bool destroy_window(WindowHandle window) {
  auto record = find_record(window);
  if (!record || record->queue->owner != std::this_thread::get_id()) return false;
  if (record->proc) record->proc(window, WM_DESTROY, 0, 0);
  unregister(record);
  return true;
}

bool is_window(WindowHandle window) {
  if (find_record(window)) return true;
  auto peer = connect_window(window);
  return peer.has_value();
}

std::optional<WindowHandle> find_window(std::optional<std::string_view> class_name,
                                        std::optional<std::string_view> title) {
  std::vector<fs::path> dirs = game_windows_dirs();
  if (auto own = windows_dir()) dirs.insert(dirs.begin(), *own);
  std::vector<WindowInfo> matches;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".info") continue;
      auto info = read_info(entry.path());
      if (!info) continue;
      if (class_name && !ascii_iequals(info->class_name, *class_name)) continue;
      if (title && !ascii_iequals(info->title, *title)) continue;
      matches.push_back(std::move(*info));
    }
  }
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.created > b.created; });
  for (const auto& info : matches) {
    if (find_record(info.handle) || connect_window(info.handle)) return info.handle;
  }
  return std::nullopt;
}

int get_message(Msg& msg) {
  auto& queue = *this_thread_queue.queue;
  for (;;) {
    if (!queue.posted.empty()) {
      msg = queue.posted.front();
      queue.posted.pop_front();
      return 1;
    }
    if (serve_one(queue)) continue;
    if (queue.quit) {
      // What has already reached the sockets comes before the quit message.
      wait_for_requests(queue, /*block=*/false);
      if (serve_one(queue)) continue;
      queue.quit = false;
      msg = Msg{0, WM_QUIT, static_cast<std::uint64_t>(queue.quit_code), 0};
      return 0;
    }
    wait_for_requests(queue, /*block=*/true);
  }
}

void translate_message(const Msg&) {}

std::int64_t dispatch_message(const Msg& msg) { return call_proc(msg); }

void post_quit_message(int exit_code) {
  auto& queue = *this_thread_queue.queue;
  queue.quit = true;
  queue.quit_code = exit_code;
}

std::int64_t default_window_proc(WindowHandle window, std::uint32_t message, std::uint64_t, std::int64_t) {
  if (message == WM_CLOSE) destroy_window(window);
  return 0;
}

Status post_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  if (message == WM_COPYDATA) return fail("Invalid message for a post.");
  auto sent = transact(window, request_frame(kPost, 0, window, message, wparam, lparam), false, std::nullopt);
  if (!sent) return fail(sent.error());
  return {};
}

Result<std::int64_t> send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                  std::int64_t lparam, std::optional<std::chrono::milliseconds> limit) {
  if (auto own = send_to_own_window(window, message, wparam, lparam)) return *own;
  return transact(window, request_frame(kSend, 0, window, message, wparam, lparam), true, limit);
}

Result<std::int64_t> send_copy_data(WindowHandle window, std::uint64_t wparam, std::uint64_t dw_data,
                                    std::optional<std::span<const std::uint8_t>> bytes,
                                    std::optional<std::chrono::milliseconds> limit,
                                    std::uint32_t cb_data_without_bytes) {
  const std::uint32_t cb_data = bytes ? static_cast<std::uint32_t>(bytes->size()) : cb_data_without_bytes;
  if (auto record = find_record(window); record && record->queue->owner == std::this_thread::get_id()) {
    CopyDataStruct copy{dw_data, cb_data, bytes ? static_cast<const void*>(bytes->data()) : nullptr};
    return call_proc(Msg{window, WM_COPYDATA, wparam, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&copy))});
  }
  Frame frame = request_frame(kSend, kHasCopyData | (bytes ? kHasBytes : 0), window, WM_COPYDATA, wparam, 0);
  put_le64(frame.head + kHeaderSize, dw_data);
  put_le32(frame.head + kHeaderSize + 8, cb_data);
  frame.head_size = kHeaderSize + 12;
  if (bytes) frame.bytes = *bytes;
  return transact(window, frame, true, limit);
}

Result<std::int64_t> send_copy_data_without_struct(WindowHandle window,
                                                   std::optional<std::chrono::milliseconds> limit) {
  return send_message(window, WM_COPYDATA, 0, 0, limit);
}

}  // namespace vornw::platform
