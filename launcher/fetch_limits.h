#pragma once
// The one rule every fetch of the launcher keeps, whatever the protocol: a
// short wait for the first byte of a banner, a reply or the headers, a
// deadline for the whole reply or header block, a cap on a line and on the
// lines of one reply, the slowest transfer, a time bound for the body and a
// size bound. A fetch refused by one of them removes what it wrote and says
// so (FetchEnd), so that the download step spends no more on the file.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "launcher/low_speed.h"

namespace vornw::launcher {

struct FetchRule {
  // The first byte of a banner, a reply or an answer's headers.
  std::chrono::milliseconds first_byte{2000};
  // A whole FTP reply (continuation lines included).
  std::chrono::milliseconds reply_deadline{10000};
  // One line of a reply or of an answer's headers, and the lines of one reply
  // or header block.
  std::size_t max_line = 8192;
  std::size_t max_lines = 200;
  LowSpeedLimit low_speed;
  // A file's body: its listed size at the slowest transfer, plus `body_extra`,
  // never more than `body_max`. A document's body: `document_time`.
  std::chrono::seconds body_extra{60};
  std::chrono::seconds body_max{1800};
  std::chrono::seconds document_time{120};
  // Size bounds: a document, and a listed file without a size.
  std::uint64_t document_bytes = 4u << 20;
  std::uint64_t unlisted_bytes = 1u << 30;
  // The download step ends when no file was fetched whole or passed its
  // check for this long.
  std::chrono::seconds step_budget{60};

  // The defaults, with VORNW_LAUNCHER_FIRST_BYTE_MS, VORNW_LAUNCHER_REPLY_MS,
  // VORNW_LAUNCHER_BODY_EXTRA_SECS, VORNW_LAUNCHER_BODY_MAX_SECS,
  // VORNW_LAUNCHER_DOCUMENT_SECS, VORNW_LAUNCHER_DOCUMENT_BYTES,
  // VORNW_LAUNCHER_UNLISTED_BYTES and VORNW_LAUNCHER_STEP_BUDGET_SECS (each
  // a positive decimal number) and LowSpeedLimitFromEnvironment().
  static FetchRule from_environment();
};

// The bounds of one fetch.
struct FetchBounds {
  using Clock = std::chrono::steady_clock;
  std::uint64_t max_bytes = 0;  // 0: none
  Clock::time_point deadline = Clock::time_point::max();

  // A document (version configuration, file list) fetched from `now`.
  static FetchBounds document(const FetchRule& rule, Clock::time_point now);
  // A listed file of `listed_size` bytes (0: no size listed), packed or not.
  static FetchBounds file(const FetchRule& rule, std::uint64_t listed_size, bool packed, Clock::time_point now);
  // The same bounds, ending no later than `end`.
  FetchBounds until(Clock::time_point end) const;
  bool past_deadline(Clock::time_point now) const { return now >= deadline; }
  bool too_large(std::uint64_t bytes) const { return max_bytes != 0 && bytes > max_bytes; }
};

// How the last fetch ended, beside its result code.
struct FetchEnd {
  // A bound of the rule refused it (time, speed, size, lines).
  bool by_limit = false;
  // The system's error number of a local write that failed (0: none).
  int write_errno = 0;
};

// The bytes a packed file of `unpacked` bytes may take: zlib's bound of its
// stream, plus the 4-byte header.
std::uint64_t PackedBound(std::uint64_t unpacked);

}  // namespace vornw::launcher
