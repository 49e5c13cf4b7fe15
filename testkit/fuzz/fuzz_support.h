#pragma once
// Helpers of the fuzz targets: a private folder for the files a reader takes
// by path, and a private network namespace with a loopback peer for the
// readers of network replies (so that no fuzzed address or redirect can
// reach past this machine's loopback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vornw::fuzz {

// A folder of the process's own, removed at exit: on /dev/shm where there is one.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/vornw-fuzz-XXXXXX"
                                                                     : "/tmp/vornw-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::filesystem::path made = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made;
  }();
  return dir;
}

// Writes `bytes` to `path` whole (replacing it); aborts when it cannot.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// Moves the process into a network namespace of its own with only the
// loopback interface up. Needs root (CAP_SYS_ADMIN); ends the process
// without it, since a fuzzed reply must not reach another host.
inline void enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "this fuzz target needs a private network namespace (run it as root): %s\n",
                 std::strerror(errno));
    std::exit(1);
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  ::close(s);
}

// A listening TCP socket on 127.0.0.1:port (any port: 0); aborts when it cannot.
inline int listen_loopback(std::uint16_t port, std::uint16_t* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen on loopback");
    std::abort();
  }
  if (bound != nullptr) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = ntohs(addr.sin_port);
  }
  return fd;
}

// Waits up to `ms` for the descriptor to be readable.
inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Sends everything (a peer that went away ends it quietly).
inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vornw::fuzz
