#pragma once
// Reading one command argument out of a call's JSON payload. `ArgReader<T>`
// reads one JSON value as T or gives the reading's text; the record layer adds
// readers for its records by specialising it. The plain kinds are here.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/invocation.h"

namespace vornw::framework {

template <class T>
struct ArgReader;  // static Result<T> read(const Json& value);

// "invalid type: {given}, expected {expectation}", the given value named as the
// record layer names it (base/json_describe.h).
std::string invalid_type(const Json& value, std::string_view expectation);

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const Json& v);
};
template <>
struct ArgReader<bool> {
  static Result<bool> read(const Json& v);
};
template <>
struct ArgReader<double> {
  static Result<double> read(const Json& v);
};
template <>
struct ArgReader<std::int32_t> {
  static Result<std::int32_t> read(const Json& v);
};
template <>
struct ArgReader<std::uint32_t> {
  static Result<std::uint32_t> read(const Json& v);
};
template <>
struct ArgReader<std::int64_t> {
  static Result<std::int64_t> read(const Json& v);
};
template <>
struct ArgReader<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v);
};
// Any JSON value, null included, unchanged.
template <>
struct ArgReader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

}  // namespace vornw::framework
