#pragma once
// A raw hostile update mirror on loopback for the launcher's fault table: it
// serves a folder as the update service does (over HTTP, or over FTP with its
// login, PASV, RETR and 226 replies) and misbehaves in one phase in one way,
// on requests whose path holds `match` (every request when empty). Grown from
// the fuzz targets' loopback peer: one thread per connection, every wait cut
// into slices so that the peer ends at once when it goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vornw::launcher::testing {

enum class PeerProtocol { http, ftp };

// Where the peer misbehaves. HTTP: headers or body. FTP: the banner, the
// replies to USER, PASV and RETR (its 150), the data connection, the 226.
enum class PeerPhase { headers, body, banner, login, pasv, retr, data, done };

enum class PeerFault {
  none,
  silence,        // says nothing more, keeps the connection open
  trickle_below,  // one byte every 500 ms, for ever
  trickle_above,  // `above_bytes` every 250 ms, for ever (above the floor)
  endless_line,   // bytes without a line feed, at full speed
  endless_lines,  // header or continuation lines, at full speed
  lying_length,   // announces 10^12 bytes, then sends at full speed for ever
  endless_body,   // announces the true size (HTTP: chunked), sends for ever
  redirect_loop,  // HTTP: 302 to the same path, every time
};

struct PeerScript {
  PeerProtocol protocol = PeerProtocol::http;
  PeerPhase phase = PeerPhase::body;
  PeerFault fault = PeerFault::none;
  std::string match;
  std::size_t above_bytes = 100;
};

class HostilePeer {
 public:
  // `root` is served below any mirror name ("/m/xclient_unpack/..." is
  // root/xclient_unpack/...).
  HostilePeer(std::filesystem::path root, PeerScript script) : root_(std::move(root)), script_(std::move(script)) {
    listener_ = listen_any(&port_);
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~HostilePeer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& mirror = "m") const {
    return std::string(script_.protocol == PeerProtocol::http ? "http" : "ftp") + "://127.0.0.1:" +
           std::to_string(port_) + "/" + mirror;
  }
  // How many requests matched the script's path (the faults played).
  int faults_played() const { return played_; }

 private:
  static int listen_any(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
  }

  bool readable(int fd, int ms) {
    for (int waited = 0; !stop_ && waited < ms; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Sends all of it; false once the other side is gone or the peer stops.
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits (in slices) until the peer stops or the client goes.
  void hold(int fd) {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) return;
    }
  }

  void pause(std::chrono::milliseconds ms) {
    const auto end = std::chrono::steady_clock::now() + ms;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Plays a fault on a text stream (headers, a reply, the data): what the
  // fault sends, for ever, from `head`.
  void play_stream(int fd, PeerFault fault, const std::string& line_head, const std::string& head = {}) {
    if (!head.empty() && !send_all(fd, head)) return;
    const std::string block(16384, 'x');
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += line_head + "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n";
    switch (fault) {
      case PeerFault::silence:
        return hold(fd);
      case PeerFault::trickle_below:
        while (send_all(fd, "x")) pause(std::chrono::milliseconds(500));
        return;
      case PeerFault::trickle_above:
        while (send_all(fd, std::string(script_.above_bytes, 'x'))) pause(std::chrono::milliseconds(250));
        return;
      case PeerFault::endless_line:
      case PeerFault::lying_length:
      case PeerFault::endless_body:
        while (send_all(fd, block)) {
        }
        return;
      case PeerFault::endless_lines:
        while (send_all(fd, lines)) {
        }
        return;
      default:
        return;
    }
  }

  std::optional<std::string> file_of(const std::string& path) const {
    // "/m/rest" or "m/rest": the mirror name goes.
    std::string rest = path;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    rest = rest.substr(slash + 1);
    if (rest.find("..") != std::string::npos) return std::nullopt;
    const auto file = root_ / rest;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  bool matches(const std::string& path) const {
    return script_.match.empty() || path.find(script_.match) != std::string::npos;
  }

  void accept_loop() {
    std::vector<std::thread> talks;
    while (!stop_) {
      if (!readable(listener_, 100)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      talks.emplace_back([this, fd] {
        if (script_.protocol == PeerProtocol::http) {
          talk_http(fd);
        } else {
          talk_ftp(fd);
        }
        ::close(fd);
      });
    }
    for (auto& t : talks) t.join();
  }

  // ---- HTTP ----

  void talk_http(int fd) {
    std::string seen;
    char buffer[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      if (!readable(fd, 5000)) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first_space = seen.find(' ');
    const auto second_space = seen.find(' ', first_space + 1);
    const std::string path = seen.substr(first_space + 1, second_space - first_space - 1);
    const std::optional<std::string> body = file_of(path);
    if (script_.fault == PeerFault::none || !matches(path)) {
      if (!body) {
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                       "\r\nConnection: close\r\n\r\n" + *body);
      return;
    }
    ++played_;
    if (script_.phase == PeerPhase::headers) {
      switch (script_.fault) {
        case PeerFault::redirect_loop:
          send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + path + "\r\nContent-Length: 0\r\n\r\n");
          return hold(fd);
        case PeerFault::endless_line:
          return play_stream(fd, script_.fault, "", "HTTP/1.1 200 OK\r\nX-Long: ");
        case PeerFault::endless_lines:
          return play_stream(fd, script_.fault, "X-More: ", "HTTP/1.1 200 OK\r\n");
        default:
          return play_stream(fd, script_.fault, "", script_.fault == PeerFault::silence ? "" : "HTTP/1.1 200 OK\r\n");
      }
    }
    const std::string size = body ? std::to_string(body->size()) : "20";
    switch (script_.fault) {
      case PeerFault::lying_length:
        return play_stream(fd, script_.fault, "", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
      case PeerFault::endless_body: {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        while (send_all(fd, chunk)) {
        }
        return;
      }
      default:
        // No length: only the time bounds can end what follows.
        return play_stream(fd, script_.fault, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    }
  }

  // ---- FTP ----

  bool reply(int fd, PeerPhase phase, const std::string& text, bool matched = true) {
    if (script_.phase == phase && script_.fault != PeerFault::none && matched) {
      ++played_;
      switch (script_.fault) {
        case PeerFault::endless_line:
          play_stream(fd, script_.fault, "", text.substr(0, 3) + "-");
          break;
        case PeerFault::endless_lines:
          play_stream(fd, script_.fault, text.substr(0, 3) + "-", text.substr(0, 3) + "-begins\r\n");
          break;
        case PeerFault::trickle_below:
        case PeerFault::trickle_above:
          play_stream(fd, script_.fault, "", text.substr(0, 3) + "-");
          break;
        default:
          play_stream(fd, PeerFault::silence, "");
          break;
      }
      return false;
    }
    return send_all(fd, text);
  }

  std::optional<std::string> read_line(int fd, std::string& seen) {
    char buffer[1024];
    for (;;) {
      const auto lf = seen.find('\n');
      if (lf != std::string::npos) {
        std::string line = seen.substr(0, lf);
        seen.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!readable(fd, 30000)) return std::nullopt;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void talk_ftp(int fd) {
    if (!reply(fd, PeerPhase::banner, "220 mirror ready\r\n")) return;
    std::string seen;
    int data_listener = -1;
    struct CloseData {
      int& fd;
      ~CloseData() {
        if (fd >= 0) ::close(fd);
      }
    } const close_data{data_listener};
    while (auto line = read_line(fd, seen)) {
      const std::string verb = line->substr(0, line->find(' '));
      const std::string argument = line->find(' ') == std::string::npos ? "" : line->substr(line->find(' ') + 1);
      if (verb == "USER") {
        if (!reply(fd, PeerPhase::login, "331 password please\r\n")) return;
      } else if (verb == "PASS") {
        if (!send_all(fd, "230 logged in\r\n")) return;
      } else if (verb == "PASV") {
        if (data_listener >= 0) ::close(data_listener);
        std::uint16_t port = 0;
        data_listener = listen_any(&port);
        if (!reply(fd, PeerPhase::pasv,
                   "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                       std::to_string(port % 256) + ")\r\n")) {
          return;
        }
      } else if (verb == "RETR") {
        if (!retr(fd, data_listener, argument)) return;
        ::close(data_listener);
        data_listener = -1;
      } else if (verb == "QUIT") {
        send_all(fd, "221 bye\r\n");
        return;
      } else {
        if (!send_all(fd, "200 ok\r\n")) return;
      }
    }
  }

  bool retr(int fd, int data_listener, const std::string& path) {
    const std::optional<std::string> body = file_of(path);
    const bool matched = script_.fault != PeerFault::none && matches(path);
    if (!body && !(matched && script_.phase == PeerPhase::data)) return send_all(fd, "550 no such file\r\n");
    if (data_listener < 0 || !readable(data_listener, 5000)) return send_all(fd, "425 no data connection\r\n");
    const int data = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (data < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } const closer{data};
    const bool data_fault = matched && script_.phase == PeerPhase::data;
    const std::string announced =
        data_fault && script_.fault == PeerFault::lying_length ? "1000000000000"
                                                               : std::to_string(body ? body->size() : 20);
    if (!reply(fd, PeerPhase::retr, "150 Opening BINARY mode data connection for file (" + announced + " bytes).\r\n",
               matched)) {
      return false;
    }
    if (data_fault) {
      ++played_;
      play_stream(data, script_.fault, "");
      return false;
    }
    if (!send_all(data, *body)) return false;
    ::shutdown(data, SHUT_WR);
    return reply(fd, PeerPhase::done, "226 Transfer complete\r\n", matched);
  }

  std::filesystem::path root_;
  PeerScript script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> played_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vornw::launcher::testing
