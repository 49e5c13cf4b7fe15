#pragma once
// A loopback TCP listener that takes every connection and never answers: a
// service that has gone silent (its requests wait until their time-out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vornw::testkit {

class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 64) == 0;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        ++connections_;
        held_.push_back(peer);  // read nothing, answer nothing
      }
    });
  }
  ~BlackHole() {
    done_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  bool bound() const { return bound_; }
  int port() const { return port_; }
  // The connections taken so far.
  int connections() const { return connections_.load(); }

 private:
  int listener_ = -1;
  bool bound_ = false;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> done_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vornw::testkit
