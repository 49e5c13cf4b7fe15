/*
 * Answers whether a connection accepted here comes from a given process or one of its descendants.
 * find_peer_socket looks up the far end in the kernel's TCP tables and yields its user and inode.
 * process_tree_holds_socket then searches the open descriptors of the process tree for that inode,
 * passing over processes that run as another user. The lookup works only when the far end shows in
 * the calling thread's own tables. What cannot be read or parsed counts as no match, so a failure
 * leads to "not found" rather than to a false owner.
 */
#include "shell/sdk_pebble/sdk_pebble_peer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

// A file of /proc read whole; empty when it cannot be read.
std::string read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole text must be a number that fits T: "1F90" gives port 8080, while "1F90x" and, for 16
// bits, "10000" fail.
template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// As strict as the hexadecimal form, which lets callers tell a pid folder such as "4242" from
// "self".
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// "ADDR:PORT" of a table row as the kernel prints it: the address's 32-bit
// words in memory order, each as a hexadecimal number, and the port in host
// order. True when it names `address` (IPv4, or IPv6 mapping it).
bool names_endpoint(std::string_view text, const sockaddr_in& address) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint16_t port = 0;
  if (!parse_hex(text.substr(colon + 1), port) || port != ntohs(address.sin_port)) return false;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() == 8) {
    std::uint32_t word = 0;
    return parse_hex(hex, word) && word == address.sin_addr.s_addr;
  }
  if (hex.size() != 32) return false;
  // The IPv6 form ::ffff:a.b.c.d as four words in memory order; only the last one carries the IPv4
  // address.
  const std::uint32_t mapped[4] = {0, 0, htonl(0xFFFF), address.sin_addr.s_addr};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(static_cast<std::size_t>(i) * 8, 8), word) || word != mapped[i]) return false;
  }
  return true;
}

// The real and effective user of a process, from its status file.
bool runs_as(const fs::path& process, uid_t account) {
  const std::string status = read_proc_file(process / "status");
  // The leading newline ties the match to the start of a line; it is also why the values begin 5
  // characters after the match.
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const std::size_t end = status.find('\n', at + 1);
  const auto words = words_of(std::string_view(status).substr(at + 5, end - at - 5));
  uid_t real = 0, effective = 0;
  return words.size() >= 2 && parse_decimal(words[0], real) && parse_decimal(words[1], effective) &&
         real == account && effective == account;
}

bool holds_socket(const fs::path& process, std::uint64_t inode, uid_t account) {
  if (!runs_as(process, account)) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code error;
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
    char target[64];
    // readlink writes no NUL, so the length comes from its result. The longest wanted text, with a
    // 20-digit inode, has 29 characters; a target cut at 64 cannot equal it.
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) return true;
  }
  return false;
}

// Every process's parent, from the stat files (the field after the name,
// which may itself hold blanks and parentheses).
std::unordered_multimap<pid_t, pid_t> children_by_parent(const fs::path& proc) {
  std::unordered_multimap<pid_t, pid_t> children;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    pid_t pid = 0;
    if (!parse_decimal(it->path().filename().native(), pid)) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    // Searching from the end skips parentheses inside the name: "42 (a) b) S 7" leaves "S 7", so
    // the state is word 0 and the parent, 7, is word 1.
    const std::size_t name_end = stat.rfind(')');
    // A process that ended since the folder was listed reads as empty text and is skipped here.
    if (name_end == std::string::npos) continue;
    const auto words = words_of(std::string_view(stat).substr(name_end + 1));
    pid_t parent = 0;
    if (words.size() >= 2 && parse_decimal(words[1], parent)) children.emplace(parent, pid);
  }
  return children;
}

}  // namespace

uid_t pebble_game_account() { return 0; }

std::optional<PeerSocket> find_peer_in_tcp_table(std::string_view table, const sockaddr_in& peer,
                                                 const sockaddr_in& local) {
  std::size_t start = table.find('\n');  // the heading
  while (start != std::string_view::npos && start < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    const std::string_view line = table.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    start = end;
    const auto words = words_of(line);
    // The row wanted is the far end's own, where the peer's address stands in the local column.
    // The accepted socket's row has the two swapped and does not match. Ten words are needed
    // because the inode is word 9.
    if (words.size() < 10 || !names_endpoint(words[1], peer) || !names_endpoint(words[2], local)) continue;
    PeerSocket found;
    // Inode 0 marks a row no process holds any more, such as one in TIME_WAIT, so the search goes
    // on.
    if (!parse_decimal(words[7], found.uid) || !parse_decimal(words[9], found.inode) || found.inode == 0) continue;
    return found;
  }
  return std::nullopt;
}

std::optional<PeerSocket> find_peer_socket(int accepted_fd) {
  sockaddr_in peer{}, local{};
  socklen_t peer_size = sizeof peer, local_size = sizeof local;
  if (::getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      ::getsockname(accepted_fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      peer.sin_family != AF_INET || local.sin_family != AF_INET)
    return std::nullopt;
  // The calling thread's own tables: a thread may live in a network
  // namespace other than the process's first thread.
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    // A client using an IPv6 socket for an IPv4 address is listed in the second table, under the
    // mapped address.
    if (auto found = find_peer_in_tcp_table(read_proc_file(table), peer, local)) return found;
  }
  return std::nullopt;
}

bool process_tree_holds_socket(pid_t pid, std::uint64_t inode, uid_t account, const fs::path& proc) {
  if (pid <= 0) return false;
  // Trying the process itself first saves reading the whole of /proc when it holds the socket
  // directly.
  if (holds_socket(proc / std::to_string(pid), inode, account)) return true;
  const auto children = children_by_parent(proc);
  std::deque<pid_t> waiting;
  // Pids can be reused while the table is being read, so the parent links might form a loop;
  // visiting a pid once makes the walk end.
  std::unordered_map<pid_t, bool> seen{{pid, true}};
  auto add_children = [&](pid_t parent) {
    auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it)
      if (seen.emplace(it->second, true).second) waiting.push_back(it->second);
  };
  // From here the walk is breadth first: children are checked before grandchildren, all from the
  // one parent table read above.
  add_children(pid);
  while (!waiting.empty()) {
    const pid_t next = waiting.front();
    waiting.pop_front();
    if (holds_socket(proc / std::to_string(next), inode, account)) return true;
    add_children(next);
  }
  return false;
}

}  // namespace vornw::shell
