#pragma once
// Who is on the other end of a loopback connection the game socket accepted:
// the connecting socket's owner and inode from the kernel's TCP tables, and
// whether a process tree holds that socket.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vornw::shell {

// The account the game's processes run as (the shell starts the game as root).
uid_t pebble_game_account();

struct PeerSocket {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The entry of a TCP table (the text of /proc/net/tcp or tcp6) whose local
// end is `peer` and whose remote end is `local`: the connecting side of a
// connection accepted at `local`. IPv4 entries and IPv6 entries of
// IPv4-mapped addresses both count.
std::optional<PeerSocket> find_peer_in_tcp_table(std::string_view table, const sockaddr_in& peer,
                                                 const sockaddr_in& local);

// The connecting socket of an accepted connection, read from the calling
// thread's network namespace; none when neither table lists it.
std::optional<PeerSocket> find_peer_socket(int accepted_fd);

// Whether `pid` or one of its descendants, running as `account` (real and
// effective user), holds the socket `inode` among its descriptors. `proc` is
// the process folder (/proc).
bool process_tree_holds_socket(pid_t pid, std::uint64_t inode, uid_t account,
                               const std::filesystem::path& proc = "/proc");

}  // namespace vornw::shell
