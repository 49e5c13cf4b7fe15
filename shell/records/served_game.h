#pragma once
// The one game this shell serves. Its catalog id is also the name of its
// section in Vornnet.db, of its download folder and of its task ids, the
// `gameid` of every message to the partner game and a value of the login
// signatures.
#include <string>
#include <string_view>

namespace vornw {

// The served game's catalog id, as text.
inline constexpr std::string_view kServedGameId = "82";

// The same id as a number, for the messages that carry it as a JSON number.
inline constexpr int kServedGameNumber = [] {
  int number = 0;
  for (char digit : kServedGameId) number = number * 10 + (digit - '0');
  return number;
}();

// The served game's section header in Vornnet.db: "[" id "]".
inline std::string served_game_section_header() { return "[" + std::string(kServedGameId) + "]"; }

}  // namespace vornw
