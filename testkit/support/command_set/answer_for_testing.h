#pragma once
// A command body called the way the dispatcher calls it, without the window
// framework, for tests of a module's logic: the argument read from the call's
// payload object by the records' rules, the body's reply written as the
// reply's JSON text ("null" for none), an error as a JSON string.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/records/record.h"

namespace vornw::testing {

struct CommandAnswer {
  bool ok = false;
  std::string text;
  nlohmann::json json() const { return nlohmann::json::parse(text); }
  bool operator==(const CommandAnswer&) const = default;
};

template <class R>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<std::expected<T, E>> = true;

// The answer of a body's result: Result<T> or Status.
template <class R>
  requires is_result_v<R>
CommandAnswer answer_of(const R& result) {
  if (!result) return {false, nlohmann::json(result.error()).dump()};
  if constexpr (std::is_void_v<typename R::value_type>) {
    return {true, "null"};
  } else {
    auto text = write_json_checked(*result);
    if (!text) return {false, nlohmann::json(text.error()).dump()};
    return {true, std::move(*text)};
  }
}

// Reads the required argument `key` as a Request and answers with body(request).
template <class Request, class Body>
CommandAnswer answer_with(std::string_view command, std::string_view key, const nlohmann::json& payload, Body&& body) {
  auto request = read_argument<Request>(command, key, payload);
  if (!request) return {false, nlohmann::json(request.error()).dump()};
  if constexpr (is_result_v<std::decay_t<decltype(body(*request))>>) {
    return answer_of(body(*request));
  } else {
    auto text = write_json_checked(body(*request));
    if (!text) return {false, nlohmann::json(text.error()).dump()};
    return {true, std::move(*text)};
  }
}

}  // namespace vornw::testing
