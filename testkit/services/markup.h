#pragma once
// Text put into HTML or XML markup by the doubles: the characters markup
// gives a meaning to, as character references.
#include <string>

namespace vornw::testkit {

inline std::string markup_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vornw::testkit
