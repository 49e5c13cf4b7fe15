#include "shell/sdk_pebble/sdk_pebble_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/utf.h"
#include "platform/code_page.h"
#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_peer.h"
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

// The lines any peer causes by connecting share a budget per second, so a
// flood of connections cannot fill the log.
void connection_log(std::string_view message, nlohmann::json details = nlohmann::json::object()) {
  static PebbleLogBudget* lines =
      new PebbleLogBudget(kPebbleConnectionLinesPerSecond, "Pebble SDK left out connection log lines.");
  lines->write(kSocketCategory, message, std::move(details));
}

// The game's connections whose reader runs, oldest first. When every place
// is held, a new connection of the game closes the oldest: a game that
// reconnects is never locked out by its own earlier connections.
struct Places {
  struct Place {
    std::uint64_t id;
    int fd;
  };
  std::mutex mutex;
  std::list<Place> live;
  std::uint64_t next_id = 0;
};

Places& places() {
  static Places* p = new Places;
  return *p;
}

// Takes a place for the connection on `fd`, shutting the oldest connection
// down when none is free (its reader then ends).
std::uint64_t take_place(int fd, long limit, const nlohmann::json& peer) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  while (!p.live.empty() && static_cast<long>(p.live.size()) >= std::max(limit, 1L)) {
    const Places::Place oldest = p.live.front();
    p.live.pop_front();
    // Still open: its reader closes it only after its place is gone.
    ::shutdown(oldest.fd, SHUT_RDWR);
    connection_log("Pebble SDK closed the game's oldest connection for a new one.", {{"limit", limit}, {"peer", peer}});
  }
  const std::uint64_t id = p.next_id++;
  p.live.push_back({id, fd});
  return id;
}

void free_place(std::uint64_t id) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  std::erase_if(p.live, [&](const Places::Place& place) { return place.id == id; });
}

void game_session(int fd, std::uint64_t place, std::shared_ptr<GameWriter> writer, nlohmann::json peer) {
  GameConnection connection(writer);
  PebbleMessageFramer framer;
  bool targeted = false;
  char chunk[8192];
  for (;;) {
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
      // shell's messages.
      targeted = true;
      auto& cell = pebble_state();
      if (auto guard = cell.lock.lock()) cell.data.game_stream = writer;
    }
    if (fed.dropped_bytes > 0)
      connection.lines.write(kSocketCategory, "Pebble SDK dropped a game message longer than its limit.",
                             {{"bytes", fed.dropped_bytes}, {"limit", kPebbleMessageLimit}});
    for (const auto& message : fed.messages) sdk_pebble_handle_game_message(message, connection);
  }
  if (targeted) {
    auto& cell = pebble_state();
    if (auto guard = cell.lock.lock()) {
      if (cell.data.game_stream == writer) cell.data.game_stream.reset();
    }
  }
  connection_log("Game disconnected from the Pebble SDK socket.");
  free_place(place);
  ::close(fd);
}

// Why a connection is not the game's; none when it is. A connection that
// arrives while a partner launch has not registered the game's process yet
// waits for the registration.
std::optional<std::string> not_the_games(int fd) {
  const auto wait = std::chrono::milliseconds(std::min<long>(sdk_pebble_settings().registration_wait_ms, 60000));
  const std::uint32_t game = pebble_registered_game(std::chrono::steady_clock::now() + wait);
  if (game == 0) return "no game process is registered";
  const auto socket = find_peer_socket(fd);
  if (!socket) return "the connecting socket is not listed";
  const uid_t account = pebble_game_account();
  if (socket->uid != account) return "the connecting socket belongs to another account";
  if (!process_tree_holds_socket(static_cast<pid_t>(game), socket->inode, account))
    return "the connecting socket is not held by the game's processes";
  return std::nullopt;
}

void refusal_log(const std::string& reason, const nlohmann::json& peer, std::uint16_t port) {
  static PebbleLogBudget* lines =
      new PebbleLogBudget(kPebbleRefusalLinesPerSecond, "Pebble SDK left out refusal log lines.");
  lines->write(kSocketCategory, "Pebble SDK refused a connection that is not the game's.",
               {{"reason", reason}, {"peer", peer}, {"port", port}});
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
    // Nothing is read from a connection before it is known to be the game's.
    if (auto reason = not_the_games(fd)) {
      refusal_log(*reason, peer, port);
      ::close(fd);
      continue;
    }
    connection_log("Game connected to the Pebble SDK socket.", {{"port", port}, {"peer", peer}});
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      connection_log("Pebble SDK failed to clone the game connection.",
                     {{"error", os_error_text(errno)}, {"port", port}});
      ::close(fd);
      continue;
    }
    auto writer = std::make_shared<GameWriter>(dup_fd);
    const std::uint64_t place = take_place(fd, sdk_pebble_settings().max_game_connections, peer);
    try {
      std::thread(game_session, fd, place, writer, peer).detach();
    } catch (const std::exception& e) {
      connection_log("Pebble SDK could not start a reader for the game connection.",
                     {{"error", e.what()}, {"port", port}});
      free_place(place);
      ::close(fd);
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

void PebbleLogBudget::write(std::string_view category, std::string_view message, nlohmann::json details) {
  std::optional<std::uint64_t> left_out;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      used_ = 0;
      if (left_out_ > 0) left_out = std::exchange(left_out_, 0);
    }
    if (used_ >= per_second_) {
      ++left_out_;
      return;
    }
    ++used_;
  }
  if (left_out) pebble_log(category, left_out_message_, {{"count", *left_out}, {"per_second", per_second_}});
  pebble_log(category, message, std::move(details));
}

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

void sdk_pebble_handle_game_message(std::string_view bytes, GameConnection& connection) {
  const std::string raw = decode_game_message(bytes);
  nlohmann::json message = nlohmann::json::parse(raw, nullptr, false);
  if (message.is_discarded()) {
    connection.lines.write(kSocketCategory, "Pebble SDK received an invalid game message.", logged_message(raw, {}));
    return;
  }
  const std::int64_t type = game_message_type(message);
  if (type == 2001 || type == 2002) {
    connection.lines.write(kSocketCategory, "Pebble SDK received a game message.", {{"type", type}});
    connection.realname.dispatch(type, message, connection.lines);
    return;
  }
  connection.lines.write(kSocketCategory, "Pebble SDK received a game message.", logged_message(raw, {{"type", type}}));
  if (type == 1) {
    sdk_pebble_game_pay(message, raw, connection.lines);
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
  if (std::exchange(connection.unknown_type_logged, true)) return;
  connection.lines.write(kSocketCategory, "Pebble SDK ignored an unknown game message type.",
                         logged_message(raw, {{"type", type}}));
}

}  // namespace vornw::shell
