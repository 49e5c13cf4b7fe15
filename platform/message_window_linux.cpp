#include "platform/message_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/utf.h"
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
constexpr std::uint32_t kMaxCopyBytes = 64u << 20;
constexpr std::size_t kHeaderSize = 32;
constexpr auto kFrameReadLimit = std::chrono::seconds(5);

constexpr const char* kInvalidHandle = "Invalid window handle.";
constexpr const char* kAccessDenied = "Access is denied.";
constexpr const char* kTimedOut = "This operation returned because the timeout period expired.";

// ---- little-endian fields

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get_u32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---- the calling thread's queue

// The copy-data of a sent message, kept where the procedure's lparam points
// until it has returned.
struct CopyData {
  CopyDataStruct copy;
  std::vector<unsigned char> bytes;
};

struct Item {
  Msg msg;
  // Sent messages: the sender's connection, answered by the window's own
  // thread once the procedure has returned (-1: a posted message).
  int reply_fd = -1;
  std::unique_ptr<CopyData> copy_data;
};

void answer(int fd, std::uint32_t status, std::int64_t result);

// Answers a sent message's sender and closes its connection.
void reply_and_close(Item& item, std::optional<std::int64_t> result) {
  if (item.reply_fd < 0) return;
  answer(item.reply_fd, result ? 0 : 1, result.value_or(0));
  ::close(std::exchange(item.reply_fd, -1));
}

struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;
  bool quit = false;
  int quit_code = 0;
  std::thread::id owner = std::this_thread::get_id();
};

struct WindowRecord {
  WindowHandle handle = 0;
  std::string class_name;
  std::string title;
  WindowProc proc;
  std::shared_ptr<ThreadQueue> queue;
  fs::path socket_path;
  fs::path info_path;
  int listen_fd = -1;
  int stop_fds[2] = {-1, -1};
  std::mutex alive_mutex;
  bool alive = true;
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

void destroy_owned_windows(const std::shared_ptr<ThreadQueue>& queue);

// The thread's queue; a thread that ends takes its windows with it.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  ~QueueHolder() { destroy_owned_windows(queue); }
};
thread_local QueueHolder this_thread_queue;

std::shared_ptr<WindowRecord> find_record(WindowHandle handle) {
  std::lock_guard lock(registry_mutex);
  auto it = windows().find(handle);
  return it == windows().end() ? nullptr : it->second;
}

// Queues an item for a window of this process; false when the window is gone.
bool enqueue(const std::shared_ptr<WindowRecord>& record, Item item) {
  std::lock_guard alive(record->alive_mutex);
  if (!record->alive) return false;
  {
    std::lock_guard lock(record->queue->mutex);
    record->queue->items.push_back(std::move(item));
  }
  record->queue->ready.notify_one();
  return true;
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

bool make_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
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
    // Most frames are there already: try before waiting.
    const ssize_t ready_now = ::recv(fd, data, size, MSG_DONTWAIT);
    if (ready_now > 0) {
      data += ready_now;
      size -= static_cast<std::size_t>(ready_now);
      continue;
    }
    if (ready_now == 0) return ReadEnd::closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ReadEnd::closed;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadEnd::timed_out;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadEnd::timed_out;
    if (ready < 0) return ReadEnd::closed;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::closed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ReadEnd::done;
}

bool read_all(int fd, unsigned char* data, std::size_t size,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  return read_bytes(fd, data, size, deadline) == ReadEnd::done;
}

// ---- the receiving side: one listener thread per window

void answer(int fd, std::uint32_t status, std::int64_t result) {
  std::string reply;
  put_u32(reply, kReplyMagic);
  put_u32(reply, status);
  put_u64(reply, static_cast<std::uint64_t>(result));
  write_all(fd, reply.data(), reply.size());
}

// Reads one request; a sent message's connection goes with it to the window's
// thread, which answers it (true: the connection was handed over).
bool serve_connection(const std::shared_ptr<WindowRecord>& record, int fd) {
  if (!peer_is_same_user(fd)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kFrameReadLimit;
  unsigned char header[kHeaderSize];
  if (!read_all(fd, header, sizeof header, deadline)) return false;  // a liveness probe, or a broken peer
  if (get_u32(header) != kRequestMagic) return false;
  const std::uint8_t kind = header[4];
  const std::uint8_t flags = header[5];
  Item item{Msg{get_u32(header + 8), get_u32(header + 12), get_u64(header + 16),
                static_cast<std::int64_t>(get_u64(header + 24))}};
  if (flags & kHasCopyData) {
    unsigned char extra[12];
    if (!read_all(fd, extra, sizeof extra, deadline)) return false;
    item.copy_data = std::make_unique<CopyData>();
    CopyDataStruct& copy = item.copy_data->copy;
    copy.dw_data = get_u64(extra);
    copy.cb_data = get_u32(extra + 8);
    if (flags & kHasBytes) {
      if (copy.cb_data > kMaxCopyBytes) return false;
      auto& bytes = item.copy_data->bytes;
      bytes.resize(copy.cb_data);
      if (!bytes.empty() && !read_all(fd, bytes.data(), bytes.size(), deadline)) return false;
      static const unsigned char kNoBytes = 0;
      copy.lp_data = bytes.empty() ? static_cast<const void*>(&kNoBytes) : bytes.data();
    }
    item.msg.lparam = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&copy));
  }
  if (item.msg.hwnd != record->handle) {
    if (kind == kSend) answer(fd, 1, 0);
    return false;
  }
  if (kind == kPost) {
    if (flags & kHasCopyData) return false;
    enqueue(record, std::move(item));
    return false;
  }
  if (kind != kSend) return false;
  item.reply_fd = fd;
  if (!enqueue(record, std::move(item))) {
    answer(fd, 1, 0);
    return false;
  }
  return true;
}

void listen_loop(std::shared_ptr<WindowRecord> record) {
  for (;;) {
    pollfd fds[2] = {{record->listen_fd, POLLIN, 0}, {record->stop_fds[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents != 0)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(record->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!serve_connection(record, fd)) ::close(fd);
  }
  ::close(record->listen_fd);
  ::close(record->stop_fds[0]);
  record->listen_fd = -1;
}

// Takes a window out of the registry and the window folder; fails the sent
// messages still queued for it.
void unregister(const std::shared_ptr<WindowRecord>& record) {
  {
    std::lock_guard lock(registry_mutex);
    windows().erase(record->handle);
  }
  {
    std::lock_guard alive(record->alive_mutex);
    record->alive = false;
  }
  std::error_code ec;
  fs::remove(record->info_path, ec);
  fs::remove(record->socket_path, ec);
  std::deque<Item> dropped;
  {
    std::lock_guard lock(record->queue->mutex);
    auto& items = record->queue->items;
    for (auto it = items.begin(); it != items.end();) {
      if (it->msg.hwnd == record->handle) {
        dropped.push_back(std::move(*it));
        it = items.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& item : dropped) reply_and_close(item, std::nullopt);
  const char stop = 1;
  [[maybe_unused]] ssize_t n = ::write(record->stop_fds[1], &stop, 1);
  ::close(record->stop_fds[1]);
}

void destroy_owned_windows(const std::shared_ptr<ThreadQueue>& queue) {
  std::vector<WindowHandle> owned;
  {
    std::lock_guard lock(registry_mutex);
    for (const auto& [handle, record] : windows())
      if (record->queue == queue) owned.push_back(handle);
  }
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
  auto dir = windows_dir();
  if (!dir) return fail(dir.error());
  const fs::path socket_path = *dir / (handle_name(handle) + ".sock");
  sockaddr_un address;
  if (handle == 0 || !make_address(socket_path, address)) return fail(kInvalidHandle);
  Peer peer;
  peer.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer.fd < 0) return fail(sys_error_text(errno));
  int rc;
  do {
    rc = ::connect(peer.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
  if (!peer_is_same_user(peer.fd)) return fail(kAccessDenied);
  return peer;
}

std::string request_header(std::uint8_t kind, std::uint8_t flags, WindowHandle window, std::uint32_t message,
                           std::uint64_t wparam, std::int64_t lparam) {
  std::string frame;
  put_u32(frame, kRequestMagic);
  frame.push_back(static_cast<char>(kind));
  frame.push_back(static_cast<char>(flags));
  frame.push_back(0);
  frame.push_back(0);
  put_u32(frame, window);
  put_u32(frame, message);
  put_u64(frame, wparam);
  put_u64(frame, static_cast<std::uint64_t>(lparam));
  return frame;
}

// Sends a whole frame and, for a sent message, waits for the result.
Result<std::int64_t> transact(WindowHandle window, const std::string& frame, bool wait_reply,
                              std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  auto peer = connect_window(window);
  if (!peer) return fail(peer.error());
  if (!write_all(peer->fd, frame.data(), frame.size())) return fail(kInvalidHandle);
  if (!wait_reply) return 0;
  unsigned char reply[16];
  switch (read_bytes(peer->fd, reply, sizeof reply, deadline)) {
    case ReadEnd::done: break;
    case ReadEnd::timed_out: return fail(kTimedOut);
    case ReadEnd::closed: return fail(kInvalidHandle);
  }
  if (get_u32(reply) != kReplyMagic || get_u32(reply + 4) != 0) return fail(kInvalidHandle);
  return static_cast<std::int64_t>(get_u64(reply + 8));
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

Result<WindowHandle> create_window(std::string_view class_name, std::string_view title) {
  WindowProc proc;
  {
    std::lock_guard lock(registry_mutex);
    auto it = classes().find(fold_case(class_name));
    if (it == classes().end()) return fail("Cannot find window class.");
    proc = it->second;
  }
  auto dir = windows_dir();
  if (!dir) return fail(dir.error());
  auto record = std::make_shared<WindowRecord>();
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
    sockaddr_un address;
    if (!make_address(record->socket_path, address)) {
      ::close(record->listen_fd);
      return fail(sys_error_text(ENAMETOOLONG));
    }
    if (::bind(record->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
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
  ::chmod(record->socket_path.c_str(), 0600);
  if (::listen(record->listen_fd, 128) != 0) return cleanup(errno);
  if (::pipe2(record->stop_fds, O_CLOEXEC) != 0) return cleanup(errno);
  const nlohmann::json info = {
      {"hwnd", record->handle},
      {"class", record->class_name},
      {"title", record->title},
      {"pid", static_cast<long long>(::getpid())},
      {"created", std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count()}};
  if (auto written = write_file_atomic(record->info_path, info.dump()); !written) {
    ::close(record->stop_fds[0]);
    ::close(record->stop_fds[1]);
    return cleanup(EIO);
  }
  {
    std::lock_guard lock(registry_mutex);
    windows()[record->handle] = record;
  }
  std::thread(listen_loop, record).detach();
  return record->handle;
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
  auto dir = windows_dir();
  if (!dir) return std::nullopt;
  std::vector<WindowInfo> matches;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    if (entry.path().extension() != ".info") continue;
    auto info = read_info(entry.path());
    if (!info) continue;
    if (class_name && !ascii_iequals(info->class_name, *class_name)) continue;
    if (title && !ascii_iequals(info->title, *title)) continue;
    matches.push_back(std::move(*info));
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
    Item item;
    {
      std::unique_lock lock(queue.mutex);
      queue.ready.wait(lock, [&] { return !queue.items.empty() || queue.quit; });
      if (queue.items.empty()) {
        queue.quit = false;
        msg = Msg{0, WM_QUIT, static_cast<std::uint64_t>(queue.quit_code), 0};
        return 0;
      }
      item = std::move(queue.items.front());
      queue.items.pop_front();
    }
    if (item.reply_fd < 0) {
      msg = item.msg;
      return 1;
    }
    std::int64_t result = 0;
    try {
      result = call_proc(item.msg);
    } catch (...) {
      result = 0;
    }
    reply_and_close(item, result);
  }
}

void translate_message(const Msg&) {}

std::int64_t dispatch_message(const Msg& msg) { return call_proc(msg); }

void post_quit_message(int exit_code) {
  auto& queue = *this_thread_queue.queue;
  {
    std::lock_guard lock(queue.mutex);
    queue.quit = true;
    queue.quit_code = exit_code;
  }
  queue.ready.notify_one();
}

std::int64_t default_window_proc(WindowHandle window, std::uint32_t message, std::uint64_t, std::int64_t) {
  if (message == WM_CLOSE) destroy_window(window);
  return 0;
}

Status post_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  if (message == WM_COPYDATA) return fail("Invalid message for a post.");
  auto sent = transact(window, request_header(kPost, 0, window, message, wparam, lparam), false, std::nullopt);
  if (!sent) return fail(sent.error());
  return {};
}

Result<std::int64_t> send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                  std::int64_t lparam, std::optional<std::chrono::milliseconds> limit) {
  if (auto own = send_to_own_window(window, message, wparam, lparam)) return *own;
  return transact(window, request_header(kSend, 0, window, message, wparam, lparam), true, limit);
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
  std::string frame = request_header(kSend, kHasCopyData | (bytes ? kHasBytes : 0), window, WM_COPYDATA, wparam, 0);
  put_u64(frame, dw_data);
  put_u32(frame, cb_data);
  if (bytes) frame.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return transact(window, frame, true, limit);
}

Result<std::int64_t> send_copy_data_without_struct(WindowHandle window,
                                                   std::optional<std::chrono::milliseconds> limit) {
  return send_message(window, WM_COPYDATA, 0, 0, limit);
}

}  // namespace vornw::platform
