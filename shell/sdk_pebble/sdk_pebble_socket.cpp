#include "shell/sdk_pebble/sdk_pebble_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/utf.h"
#include "platform/code_page.h"
#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_realname.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell {
namespace {

constexpr const char* kSocketCategory = "sdk.pebble.socket";

nlohmann::json without_param(const nlohmann::json& payload) {
  nlohmann::json shown = payload;
  if (shown.is_object()) shown.erase("param");
  return shown;
}

nlohmann::json peer_text(const sockaddr_in& peer, socklen_t size) {
  char address[INET_ADDRSTRLEN] = {};
  if (size < sizeof peer || ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) == nullptr) return nullptr;
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

// The places of the connections whose reader runs. A connection is unproven
// until its first complete message; an unproven one ends within the idle
// limit, so a connection arriving while every place is taken waits for it
// rather than being turned away.
struct Places {
  std::mutex mutex;
  std::condition_variable changed;
  long live = 0;
  long unproven = 0;
};

Places& places() {
  static Places* p = new Places;
  return *p;
}

void place_proven() {
  auto& p = places();
  {
    std::lock_guard lock(p.mutex);
    --p.unproven;
  }
  p.changed.notify_all();
}

void place_freed(bool proven) {
  auto& p = places();
  {
    std::lock_guard lock(p.mutex);
    --p.live;
    if (!proven) --p.unproven;
  }
  p.changed.notify_all();
}

// The lines any peer causes by connecting share a budget per second, so a
// flood of connections cannot fill the log. What was left out is counted in
// the first line of a later second.
class ConnectionLines {
 public:
  void write(std::string_view message, nlohmann::json details) {
    std::optional<std::uint64_t> left_out;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        used_ = 0;
        if (left_out_ > 0) left_out = std::exchange(left_out_, 0);
      }
      if (used_ >= kPebbleConnectionLinesPerSecond) {
        ++left_out_;
        return;
      }
      ++used_;
    }
    if (left_out)
      pebble_log(kSocketCategory, "Pebble SDK left out connection log lines.",
                 {{"count", *left_out}, {"per_second", kPebbleConnectionLinesPerSecond}});
    pebble_log(kSocketCategory, message, std::move(details));
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  long used_ = 0;
  std::uint64_t left_out_ = 0;
};

void connection_log(std::string_view message, nlohmann::json details = nlohmann::json::object()) {
  static ConnectionLines* lines = new ConnectionLines;
  lines->write(message, std::move(details));
}

// Waits for the socket to become readable until `deadline` (none: for ever).
// False when the deadline passed first.
bool wait_readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT32_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // an error shows in the read that follows
  }
}

void game_session(int fd, std::shared_ptr<GameWriter> writer, nlohmann::json peer) {
  RealnameQueue realname(writer);
  PebbleMessageFramer framer;
  // A day at most, so that the deadline stays within the clock's range.
  const long idle_ms = std::min<long>(sdk_pebble_settings().idle_timeout_ms, 24L * 3600 * 1000);
  std::optional<std::chrono::steady_clock::time_point> deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
  bool targeted = false;
  char chunk[8192];
  for (;;) {
    if (!wait_readable(fd, deadline)) {
      connection_log("Pebble SDK closed a game connection that sent no message in time.",
                     {{"limit_ms", idle_ms}, {"peer", peer}});
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto fed = framer.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (fed.foreign) {
      connection_log("Pebble SDK closed a connection that did not open with a game message.", {{"peer", peer}});
      break;
    }
    if (!targeted && framer.opened()) {
      // Only a stream that opened as a game's becomes the target of the
      // shell's messages: a foreign peer neither takes nor clears it.
      targeted = true;
      auto& cell = pebble_state();
      if (auto guard = cell.lock.lock()) cell.data.game_stream = writer;
    }
    if (deadline && !fed.messages.empty()) {
      deadline.reset();
      place_proven();
    }
    if (fed.dropped_bytes > 0)
      pebble_log(kSocketCategory, "Pebble SDK dropped a game message longer than its limit.",
                 {{"bytes", fed.dropped_bytes}, {"limit", kPebbleMessageLimit}});
    for (const auto& message : fed.messages) sdk_pebble_handle_game_message(message, realname);
  }
  if (targeted) {
    auto& cell = pebble_state();
    if (auto guard = cell.lock.lock()) {
      if (cell.data.game_stream == writer) cell.data.game_stream.reset();
    }
  }
  connection_log("Game disconnected from the Pebble SDK socket.");
  ::close(fd);
  place_freed(!deadline);
}

void accept_loop(int listener, std::uint16_t port) {
  for (;;) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      connection_log("Pebble SDK failed to accept a connection.", {{"error", os_error_text(err)}, {"port", port}});
      // Out of descriptors or the like: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const nlohmann::json peer = peer_text(address, size);
    const long limit = sdk_pebble_settings().max_game_connections;
    bool placed = false;
    {
      auto& p = places();
      std::unique_lock lock(p.mutex);
      // A place held by an unproven connection comes free within the idle limit.
      p.changed.wait(lock, [&] { return p.live < limit || p.unproven == 0; });
      if (p.live < limit) {
        ++p.live;
        ++p.unproven;
        placed = true;
      }
    }
    if (!placed) {
      connection_log("Pebble SDK refused a game connection: too many connections are open.",
                     {{"limit", limit}, {"port", port}, {"peer", peer}});
      ::close(fd);
      continue;
    }
    connection_log("Game connected to the Pebble SDK socket.", {{"port", port}, {"peer", peer}});
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      connection_log("Pebble SDK failed to clone the game connection.",
                     {{"error", os_error_text(errno)}, {"port", port}});
      ::close(fd);
      place_freed(false);
      continue;
    }
    auto writer = std::make_shared<GameWriter>(dup_fd);
    try {
      std::thread(game_session, fd, writer, peer).detach();
    } catch (const std::exception& e) {
      connection_log("Pebble SDK could not start a reader for the game connection.",
                     {{"error", e.what()}, {"port", port}});
      ::close(fd);
      place_freed(false);
    }
  }
}

// A listener on 127.0.0.1:port, or the system's error text.
Result<int> listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return fd;
}

}  // namespace

GameWriter::~GameWriter() { ::close(fd_); }

GameWriter::Outcome GameWriter::write_all(std::string_view text) {
  Outcome outcome;
  auto guard = lock_.lock();
  if (!guard) return outcome;
  outcome.locked = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = os_error_text(errno);
      return outcome;
    }
    done += static_cast<std::size_t>(n);
  }
  outcome.written = true;
  return outcome;
}

PebbleMessageFramer::Fed PebbleMessageFramer::feed(std::string_view bytes) {
  Fed fed;
  if (opening_ == Opening::undecided) {
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return fed;  // blanks only: still undecided
    if (bytes[first] != '{') {
      opening_ = Opening::foreign;
    } else {
      opening_ = Opening::game;
      bytes.remove_prefix(first);
    }
  }
  if (opening_ == Opening::foreign) {
    fed.foreign = true;
    return fed;
  }
  buffer_.append(bytes);
  scan(fed);
  return fed;
}

void PebbleMessageFramer::scan(Fed& fed) {
  std::size_t consumed = 0;  // bytes up to the end of the last completed message
  const std::size_t size = buffer_.size();
  const char* data = buffer_.data();
  std::size_t i = pos_;
  while (i < size) {
    if (!in_object_) {
      // Outside an object only '{' counts.
      const void* brace = std::memchr(data + i, '{', size - i);
      if (brace == nullptr) {
        i = size;
        break;
      }
      i = static_cast<std::size_t>(static_cast<const char*>(brace) - data);
      consumed = i;  // the bytes before it are dropped
      in_object_ = true;
      in_string_ = escape_ = false;
      depth_ = 1;
      ++i;
      continue;
    }
    const char c = data[i++];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}' && --depth_ == 0) {
      in_object_ = false;
      if (discarding_) {
        discarding_ = false;
        fed.dropped_bytes += discarded_ + (i - consumed);
        discarded_ = 0;
      } else {
        fed.messages.emplace_back(data + consumed, i - consumed);
      }
      consumed = i;
    }
  }
  if (!in_object_) {
    buffer_.clear();
    pos_ = 0;
    return;
  }
  // Inside an object: keep it from its '{' for the next feed.
  buffer_.erase(0, consumed);
  pos_ = i - consumed;
  if (discarding_ || buffer_.size() > limit_) {
    // Too long: forget its bytes, follow it to its end and drop it there.
    if (!discarding_) discarding_ = true;
    discarded_ += buffer_.size();
    buffer_.clear();
    pos_ = 0;
  }
}

std::string decode_game_message(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text = platform::ansi_to_utf8(bytes);
  if (text.empty()) return sanitize_utf8(bytes);
  return text;
}

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string json_string_member(const nlohmann::json& source, const char* key) {
  if (!source.is_object()) return {};
  auto it = source.find(key);
  return it != source.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json& game_message_fields(const nlohmann::json& message) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto it = message.find("data");
  if (it == message.end()) return message;
  return it->is_object() ? *it : kEmpty;
}

std::int64_t game_message_type(const nlohmann::json& message) {
  if (!message.is_object()) return 0;
  auto it = message.find("type");
  return it == message.end() ? 0 : json_int64(*it).value_or(0);
}

Status sdk_pebble_bind_socket() {
  auto& cell = pebble_state();
  auto guard = cell.lock.lock();
  if (!guard) return fail(guard.error());
  if (cell.data.port != 0) return {};
  for (unsigned port = kPebbleFirstPort; port <= kPebbleLastPort; ++port) {
    auto listener = listen_on(static_cast<std::uint16_t>(port));
    if (!listener) {
      pebble_log("sdk.pebble.port", "Pebble SDK port is unavailable; trying the next port.",
                 {{"port", port}, {"error", listener.error()}});
      continue;
    }
    cell.data.port = static_cast<std::uint16_t>(port);
    pebble_log("sdk.pebble.port", "Pebble SDK socket listener started.",
               {{"default_port", kPebbleFirstPort}, {"selected_port", port}, {"fallback", port != kPebbleFirstPort}});
    { auto released = std::move(*guard); }
    try {
      std::thread(accept_loop, *listener, static_cast<std::uint16_t>(port)).detach();
    } catch (const std::exception& e) {
      pebble_log(kSocketCategory, "Pebble SDK could not start the accept thread.", {{"error", e.what()}, {"port", port}});
    }
    return {};
  }
  return fail("Pebble 本地通信端口 82-182 均不可用");
}

void sdk_pebble_send_to_game(const std::shared_ptr<GameWriter>& writer, const nlohmann::json& payload) {
  if (!writer) {
    pebble_log(kSocketCategory, "Pebble SDK could not send a game payload because no client is connected.",
               {{"payload", without_param(payload)}});
    return;
  }
  const std::string text = payload.dump();
  const auto outcome = writer->write_all(text);
  if (!outcome.locked) {
    pebble_log(kSocketCategory, "Pebble SDK could not lock the game socket for sending.",
               {{"payload", without_param(payload)}});
    return;
  }
  pebble_log(kSocketCategory, "Pebble SDK sent a game payload.",
             {{"payload", without_param(payload)},
              {"bytes", text.size()},
              {"write_ok", outcome.written},
              {"flush_ok", true},
              {"error", outcome.error ? nlohmann::json(*outcome.error) : nlohmann::json(nullptr)}});
}

nlohmann::json logged_message(std::string_view raw, nlohmann::json details) {
  details["raw"] = cut_for_log(raw);
  if (raw.size() > kPebbleLoggedMessageLimit) details["raw_bytes"] = raw.size();
  return details;
}

std::string cut_for_log(std::string_view raw) {
  if (raw.size() <= kPebbleLoggedMessageLimit) return std::string(raw);
  std::size_t end = kPebbleLoggedMessageLimit;
  // Never inside a UTF-8 sequence: back up over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(raw[end]) & 0xC0) == 0x80) --end;
  return std::string(raw.substr(0, end)) + "…";
}

void sdk_pebble_handle_game_message(std::string_view bytes, RealnameQueue& realname) {
  const std::string raw = decode_game_message(bytes);
  nlohmann::json message = nlohmann::json::parse(raw, nullptr, false);
  if (message.is_discarded()) {
    pebble_log(kSocketCategory, "Pebble SDK received an invalid game message.", logged_message(raw, {}));
    return;
  }
  const std::int64_t type = game_message_type(message);
  if (type == 2001 || type == 2002) {
    pebble_log(kSocketCategory, "Pebble SDK received a game message.", {{"type", type}});
    realname.dispatch(type, message);
    return;
  }
  pebble_log(kSocketCategory, "Pebble SDK received a game message.", logged_message(raw, {{"type", type}}));
  if (type == 1) {
    sdk_pebble_game_pay(message, raw);
    return;
  }
  if (type == 4) {
    bool repeated = false;
    auto& cell = pebble_state();
    {
      auto guard = cell.lock.lock();
      if (!guard) return;
      repeated = std::exchange(cell.data.login_requested, true);
    }
    if (repeated) sdk_pebble_request_login(true);
    return;
  }
  pebble_log(kSocketCategory, "Pebble SDK ignored an unknown game message type.", logged_message(raw, {{"type", type}}));
}

}  // namespace vornw::shell
