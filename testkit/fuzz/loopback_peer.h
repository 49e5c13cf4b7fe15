#pragma once
// A loopback TCP peer for the fuzz targets of network replies: on every
// connection it reads what the client sends and answers with the current
// input's pieces, the first on connect (when `greets`) and one after each
// request it reads (a line for a line-based peer, a head ending in a blank
// line for HTTP); after the last piece, or when the client is silent for
// 50 ms, it closes. It runs on a thread of
// its own for the whole process; `serve` sets the pieces of the next input.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/fuzz/fuzz_support.h"

namespace vornw::fuzz {

class LoopbackPeer {
 public:
  enum class Requests { lines, http_heads };

  LoopbackPeer(std::uint16_t port, Requests requests, bool greets)
      : requests_(requests), greets_(greets) {
    listener_ = listen_loopback(port, &port_);
    std::thread([this] { run(); }).detach();
  }
  std::uint16_t port() const { return port_; }

  void serve(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
  }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::vector<std::string> pieces;
      {
        std::lock_guard lock(mutex_);
        pieces = pieces_;
      }
      talk(fd, pieces);
      ::close(fd);
    }
  }

  // Whether `seen` holds one whole request.
  bool request_done(std::string& seen) const {
    const std::string_view end = requests_ == Requests::lines ? "\n" : "\r\n\r\n";
    const std::size_t at = seen.find(end);
    if (at == std::string::npos) return false;
    seen.erase(0, at + end.size());
    return true;
  }

  void talk(int fd, const std::vector<std::string>& pieces) {
    std::size_t next = 0;
    if (greets_ && next < pieces.size()) send_all(fd, pieces[next++]);
    std::string seen;
    char buffer[4096];
    while (next < pieces.size()) {
      while (!request_done(seen)) {
        // A client that says nothing for a while waits for an answer that
        // this input does not hold: the connection ends.
        if (!readable(fd, 50)) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      send_all(fd, pieces[next++]);
    }
    // Let the client read the last answer before the connection closes.
    ::shutdown(fd, SHUT_WR);
    while (readable(fd, 50) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  Requests requests_;
  bool greets_;
  std::mutex mutex_;
  std::vector<std::string> pieces_;
};

// The process's loopback HTTP peer (any port), in a network namespace of the
// process's own: both made on the first call, which a target of HTTP replies
// makes from LLVMFuzzerInitialize (a namespace entered later would leave the
// threads started before it outside).
inline LoopbackPeer& private_http_peer() {
  static LoopbackPeer* peer = [] {
    enter_private_network();
    return new LoopbackPeer(0, LoopbackPeer::Requests::http_heads, false);
  }();
  return *peer;
}

// The input split at every `separator` byte (empty pieces kept).
inline std::vector<std::string> split_pieces(std::string_view bytes, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = bytes.find(separator);
    pieces.emplace_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    bytes.remove_prefix(at + 1);
  }
}

}  // namespace vornw::fuzz
