#pragma once
// The local socket on which the running game talks to the shell: a TCP
// listener on 127.0.0.1 (the first free port of 82 to 182), one reader per
// connection, and the messages, compact JSON objects one after another with
// no delimiter. Only the registered game's processes are served (see
// sdk_pebble_peer.h): any other connection is closed before a byte of it is
// read.
//
// Ports below 1024 can only be bound by root; the shell runs as root.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/breakable_lock.h"
#include "base/result.h"
#include "shell/sdk_pebble/sdk_pebble_realname.h"

namespace vornw::shell {

inline constexpr std::uint16_t kPebbleFirstPort = 82;
inline constexpr std::uint16_t kPebbleLastPort = 182;
// A partial message longer than this is dropped.
inline constexpr std::size_t kPebbleMessageLimit = 1024 * 1024;
// Log lines about connections (connected, refused, closed, disconnected) per
// second, and each connection's own lines about its messages per second; the
// rest are counted and the count is logged later.
inline constexpr long kPebbleConnectionLinesPerSecond = 20;
// Lines per second about connections refused for not being the game's.
inline constexpr long kPebbleRefusalLinesPerSecond = 1;
// A message's text in a log line is cut to this many bytes.
inline constexpr std::size_t kPebbleLoggedMessageLimit = 4096;

// The writing side of one game connection: a duplicate of its socket with a
// lock of its own, closed with its last holder.
class GameWriter {
 public:
  explicit GameWriter(int fd) : fd_(fd) {}
  ~GameWriter();
  GameWriter(const GameWriter&) = delete;
  GameWriter& operator=(const GameWriter&) = delete;

  // Writes the whole text under the writer's lock. Errors: the lock's broken
  // text, the system's error text of the failed send.
  struct Outcome {
    bool locked = false;
    bool written = false;
    std::optional<std::string> error;
  };
  Outcome write_all(std::string_view text);

 private:
  BreakableLock lock_{"Pebble SDK 游戏连接锁损坏"};
  int fd_;
};

// Cuts a byte stream into JSON objects by their braces (braces inside strings
// do not count). The scan keeps its place between feeds, so bytes arriving
// one at a time cost no rescans.
//
// A game's stream opens with '{' (after blanks: space, tab, CR, LF). A stream
// whose first other byte is something else (an HTTP request starts with its
// method) is foreign: from that byte on nothing is read as a message and the
// connection is to be closed. After the opening, bytes between messages are
// skipped.
class PebbleMessageFramer {
 public:
  struct Fed {
    std::vector<std::string> messages;
    // Bytes of partial messages dropped for being longer than the limit.
    std::size_t dropped_bytes = 0;
    // The stream did not open with '{'; no message came from this feed.
    bool foreign = false;
  };
  explicit PebbleMessageFramer(std::size_t limit = kPebbleMessageLimit) : limit_(limit) {}
  Fed feed(std::string_view bytes);
  // Bytes kept for the next feed.
  std::size_t pending() const { return buffer_.size(); }
  // The stream opened with '{'.
  bool opened() const { return opening_ == Opening::game; }

 private:
  enum class Opening { undecided, game, foreign };
  void scan(Fed& fed);

  Opening opening_ = Opening::undecided;
  std::size_t limit_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool in_object_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool discarding_ = false;
  std::size_t depth_ = 0;
  std::size_t discarded_ = 0;
};

// Log lines under a budget per second: the lines beyond it are left out and
// their count goes into a line of its own (`left_out_message`, details
// {count, per_second}) before the first line of a later second.
class PebbleLogBudget {
 public:
  PebbleLogBudget(long per_second, std::string left_out_message)
      : per_second_(per_second), left_out_message_(std::move(left_out_message)) {}
  void write(std::string_view category, std::string_view message, nlohmann::json details = nlohmann::json::object());

 private:
  long per_second_;
  std::string left_out_message_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  long used_ = 0;
  std::uint64_t left_out_ = 0;
};

// What one game connection's reader keeps between messages: its real-name
// queue, the budget of its message lines and whether it has sent a message of
// an unknown type yet (logged once).
struct GameConnection {
  explicit GameConnection(std::shared_ptr<GameWriter> writer)
      : realname(std::move(writer)),
        lines(kPebbleConnectionLinesPerSecond, "Pebble SDK left out game message log lines.") {}
  RealnameQueue realname;
  PebbleLogBudget lines;
  bool unknown_type_logged = false;
};

// A message's bytes as text: UTF-8 when valid, else the ANSI code page.
std::string decode_game_message(std::string_view bytes);
// The message's `type`: an integer below 2^63, anything else 0.
std::int64_t game_message_type(const nlohmann::json& message);

// Opens the listener once per process and starts its accept thread. Errors:
// "Pebble SDK 状态锁损坏", "Pebble 本地通信端口 82-182 均不可用".
Status sdk_pebble_bind_socket();

// Writes one message to the game (compact JSON, keys in ascending order); a
// missing writer or a failed write is only logged.
void sdk_pebble_send_to_game(const std::shared_ptr<GameWriter>& writer, const nlohmann::json& payload);

// Handles one complete message of a connection (decoding, parsing, dispatch;
// real-name requests go to the connection's queue, which answers on its
// writer). Its log lines go through the connection's budget.
void sdk_pebble_handle_game_message(std::string_view bytes, GameConnection& connection);

// A message as it is logged: at most kPebbleLoggedMessageLimit bytes, cut at a
// character's start and marked with "…".
std::string cut_for_log(std::string_view raw);
// `details` with the message as `raw`, and its length as `raw_bytes` when cut.
nlohmann::json logged_message(std::string_view raw, nlohmann::json details);

}  // namespace vornw::shell
