#pragma once
// The game's side of the partner SDK socket: connects to 127.0.0.1:<port>,
// writes by a plan of chunks (each one send), reads messages with a framer of
// its own (braces outside strings) until a deadline, and journals what it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornw::testkit {

class GameClient {
 public:
  explicit GameClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the partner socket");
  }
  ~GameClient() { close(); }
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One send per chunk, with a pause between them so that the reader sees
  // them as separate reads.
  void write(const std::vector<std::string>& chunks, std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
    for (const auto& chunk : chunks) {
      std::size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = ::send(fd_, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  void write(std::string_view text) { write(std::vector<std::string>{std::string(text)}); }

  // Every byte of the text as a chunk of its own.
  static std::vector<std::string> byte_by_byte(std::string_view text) {
    std::vector<std::string> chunks;
    for (char c : text) chunks.emplace_back(1, c);
    return chunks;
  }

  // Messages until `count` arrived or the deadline passed.
  std::vector<std::string> read(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (received_.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      take(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    return received_;
  }

  const std::vector<std::string>& received() const { return received_; }

  // The bytes that come until the peer ends the connection (a close or a
  // reset) or the deadline passes; `closed` tells which.
  struct Drained {
    std::string bytes;
    bool closed = false;
  };
  Drained drain(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    Drained out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  void take(std::string_view bytes) {
    for (char c : bytes) {
      if (depth_ == 0 && c != '{') continue;
      pending_ += c;
      if (in_string_) {
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{') {
        ++depth_;
      } else if (c == '}' && --depth_ == 0) {
        received_.push_back(pending_);
        pending_.clear();
      }
    }
  }

  int fd_ = -1;
  std::string pending_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  std::vector<std::string> received_;
};

}  // namespace vornw::testkit
