#pragma once
// The nesting limit of JSON values read from outside, and its check. Arrays and
// objects may nest kJsonDepthLimit deep; one level more is refused with
// "recursion limit exceeded", so hostile input cannot exhaust the stack.
#include <cstddef>
#include <utility>
#include <vector>

namespace vornw {

inline constexpr std::size_t kJsonDepthLimit = 128;

// Whether arrays and objects in `value` nest deeper than `limit` (the value
// itself counting as the first level when it is one). Walks without recursion,
// so any depth can be checked. J is a JSON value type (nlohmann::json).
template <class J>
bool json_nests_deeper_than(const J& value, std::size_t limit) {
  std::vector<std::pair<const J*, std::size_t>> stack = {{&value, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace vornw
