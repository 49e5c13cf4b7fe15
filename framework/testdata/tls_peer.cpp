#include "framework/testdata/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vornw::framework::testing {

namespace {

// The parentheses run the whole && chain in one subshell, so the redirection silences each command
// in it and not just the last.
void sh(const std::string& command) {
  if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Passed to every accepted connection: each relayed piece goes out at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("proxy listen failed");
  // The bind left the port at 0, which lets the system pick a free one; getsockname reads back its
  // choice.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void tunnel(int client, int https_port) {
  std::string head;
  char buf[16384];
  // The request head may arrive in pieces, so reading goes on to the blank line. A client that
  // closes or fails before it gets no reply.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (!head.starts_with("CONNECT ")) {
    const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(client);
    return;
  }
  int upstream = connect_loopback(https_port);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
  // Bytes read past the blank line already belong to the TLS stream. They go to the server before
  // the relay starts, or the handshake would lack its beginning.
  auto extra = head.substr(head.find("\r\n\r\n") + 4);
  if (!extra.empty()) ::send(upstream, extra.data(), extra.size(), MSG_NOSIGNAL);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    // Thirty seconds without traffic in either direction end the tunnel, as does a poll error.
    if (::poll(fds, 2, 30000) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i is the opposite end: what comes from the client (0) goes upstream (1) and the
      // reverse. End of stream on one side closes both.
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace

struct TlsPeer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread server_thread;
  int https_port = 0;
  int proxy_fd = -1;
  int proxy_port = 0;
  std::thread proxy_thread;
  std::atomic<bool> stopping{false};
};

TlsPeer::TlsPeer(std::string dir, std::vector<std::string> hosts, std::map<std::string, std::string> pages)
    : impl_(std::make_unique<Impl>()), hosts_(std::move(hosts)) {
  std::string san;
  // Hosts a.test and b.test give "DNS:a.test,DNS:b.test", the form openssl expects in the
  // extension file.
  for (const auto& h : hosts_) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  sh("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
     "-subj '/CN=vornw test CA'");
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  // The subject takes the first host, so hosts must not be empty; the full list goes in through
  // ext.cnf.
  sh("cd '" + dir + "' && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=" +
     hosts_.front() + "' && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
     "-days 2 -extfile ext.cnf");
  leaf_pem_ = dir + "/leaf.pem";
  impl_->server = std::make_unique<httplib::SSLServer>(leaf_pem_.c_str(), (dir + "/leaf.key").c_str());
  for (const auto& [path, html] : pages)
    impl_->server->Get(path, [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
  // Replies go out when written, not after the client's delayed ACK.
  impl_->server->set_tcp_nodelay(true);
  // Bound before the thread starts, so the port is known here and to the tunnels.
  impl_->https_port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->server_thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  impl_->proxy_fd = listen_loopback(impl_->proxy_port);
  impl_->proxy_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      int client = ::accept4(impl->proxy_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (impl->stopping.load()) {
        ::close(client);
        return;
      }
      // The tunnel gets the descriptor and the port by value and closes the descriptor itself, so
      // it needs nothing from this object afterwards.
      std::thread(tunnel, client, impl->https_port).detach();
    }
  });
}

TlsPeer::~TlsPeer() {
  // The flag is set before the shutdown that wakes accept4: the accept thread then leaves either
  // on the error or on seeing the flag with a late client. It reads impl_ through a raw pointer,
  // so it must be joined before impl_ is destroyed.
  impl_->stopping.store(true);
  ::shutdown(impl_->proxy_fd, SHUT_RDWR);
  ::close(impl_->proxy_fd);
  impl_->proxy_thread.join();
  impl_->server->stop();
  impl_->server_thread.join();
}

std::string TlsPeer::proxy_url() const { return "http://127.0.0.1:" + std::to_string(impl_->proxy_port); }

}  // namespace vornw::framework::testing
