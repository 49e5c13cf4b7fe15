#pragma once
// The record layer. Each record is declared once, with VORNW_RECORD: its name,
// its fields in order with their JSON keys, and per field whether a value not
// given is written as null or left out, and whether an absent value takes the
// record's initial value (a default). A field's kind and presence follow from
// its C++ type:
//   std::string text, bool, std::int32_t/std::uint32_t/... integers of that
//   width, double f64, an enumeration declared with VORNW_ENUM, std::vector<X>
//   a list, another record a nested record, nlohmann::json any JSON value
//   (null kept), nlohmann::json::object_t a JSON object; std::optional<X> makes
//   the field optional (null and absence both mean not given); any other field
//   is required unless marked with_default().
// Reading (object form, array form, error texts) and writing (declaration
// order, value form with sorted keys, schema listing) follow from that.
// VORNW_RECORD and VORNW_ENUM are used inside namespace vornw, after the
// struct or enum they declare.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/records/json_text.h"

namespace vornw {

// Specialised by VORNW_RECORD and VORNW_ENUM.
template <class T>
struct RecordInfo;
template <class T>
struct EnumInfo;

template <class T>
concept Record = requires {
  RecordInfo<T>::name;
  RecordInfo<T>::fields();
};
template <class T>
concept Enumeration = std::is_enum_v<T> && requires { EnumInfo<T>::names; };

// One field of a record: its key and member, how a value not given is written
// (null, or left out with omitted()), whether an absent value keeps the
// record's initial value (with_default()) and whether a nested record is
// written in its value form, its keys sorted (in_value_form()).
template <class R, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M R::*member;
  bool omit = false;
  bool defaulted = false;
  bool value_form = false;
  constexpr Field omitted() const {
    Field f = *this;
    f.omit = true;
    return f;
  }
  constexpr Field in_value_form() const {
    Field f = *this;
    f.value_form = true;
    return f;
  }
  constexpr Field with_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// Declares a record: VORNW_RECORD(Name, field("key", &R::key), ...).
#define VORNW_RECORD(Type, ...)                                                      \
  template <>                                                                        \
  struct RecordInfo<Type> {                                                          \
    using R = Type;                                                                  \
    static constexpr std::string_view name = #Type;                                  \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); }          \
  }

// A record whose fields from index `GroupFrom` on form a group read in a second
// pass from the keys that the first pass set aside; it is read from an object only.
#define VORNW_GROUPED_RECORD(Type, GroupFrom, ...)                                   \
  template <>                                                                        \
  struct RecordInfo<Type> {                                                          \
    using R = Type;                                                                  \
    static constexpr std::string_view name = #Type;                                  \
    static constexpr std::size_t group_from = GroupFrom;                             \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); }          \
  }

// Declares an enumeration's texts in declaration order: VORNW_ENUM(Name, "a", "b").
#define VORNW_ENUM(Type, ...)                                                        \
  template <>                                                                        \
  struct EnumInfo<Type> {                                                            \
    static constexpr std::string_view name = #Type;                                  \
    static constexpr std::string_view names[] = {__VA_ARGS__};                       \
  }

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
inline constexpr bool is_json_v = std::is_same_v<T, nlohmann::json>;
template <class T>
inline constexpr bool is_map_v = std::is_same_v<T, nlohmann::json::object_t>;

// The non-template parts, in record.cpp.
std::string invalid_type(const JsonScalar& value, std::string_view expected);
Status read_string(JsonSource& source, std::string& out);
Status read_bool(JsonSource& source, bool& out);
Status read_integer(JsonSource& source, std::string_view name, __int128 min, __int128 max, __int128& out);
Status read_f64(JsonSource& source, double& out);
Status read_map(JsonSource& source, nlohmann::json::object_t& out);
Result<std::size_t> read_enum(JsonSource& source, std::span<const std::string_view> names);
Status read_sequence_start(JsonSource& source);
std::string length_text(std::string_view name, std::size_t fields);
Result<std::size_t> count_extra(JsonSource& source);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(RecordInfo<T>::fields())>;
}

template <class T>
constexpr std::size_t group_from() {
  if constexpr (requires { RecordInfo<T>::group_from; }) {
    return RecordInfo<T>::group_from;
  } else {
    return field_count<T>();
  }
}

template <class T>
constexpr auto field_keys() {
  return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    RecordInfo<T>::fields());
}

template <class F>
constexpr bool field_optional() {
  return is_optional<typename F::Member>::value;
}

template <class T>
constexpr auto field_required() {
  return std::apply(
      [](auto... f) {
        return std::array<bool, sizeof...(f)>{(!field_optional<decltype(f)>() && !f.defaulted)...};
      },
      RecordInfo<T>::fields());
}

template <class T>
constexpr auto field_defaulted() {
  return std::apply([](auto... f) { return std::array<bool, sizeof...(f)>{f.defaulted...}; },
                    RecordInfo<T>::fields());
}

template <class T>
std::size_t find_key(std::string_view key, std::size_t lo, std::size_t hi) {
  static constexpr auto keys = field_keys<T>();
  for (std::size_t i = lo; i < hi; ++i) {
    if (keys[i] == key) return i;
  }
  return std::size_t(-1);
}

// Calls f with the field of index `index`.
template <class T, class F>
void with_field(std::size_t index, F&& f) {
  static constexpr auto fields = RecordInfo<T>::fields();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (f(std::get<I>(fields)), 0) : 0), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

template <class T>
Status read_value(JsonSource& source, T& out);

template <class T>
Status read_field(JsonSource& source, T& out, std::size_t index) {
  Status status;
  with_field<T>(index, [&](const auto& f) { status = read_value(source, out.*(f.member)); });
  return status;
}

using Given = std::bitset<64>;

template <class T>
Status read_object_keys(JsonSource& source, T& out, Given& given, std::size_t lo, std::size_t hi,
                        std::vector<std::pair<std::string, nlohmann::json>>* aside) {
  std::string key;
  while (true) {
    auto more = source.next_key(key);
    if (!more) return fail(more.error());
    if (!*more) return {};
    const std::size_t index = find_key<T>(key, lo, hi);
    if (index == std::size_t(-1)) {
      if (aside != nullptr) {
        auto value = source.take();
        if (!value) return fail(value.error());
        aside->emplace_back(key, std::move(*value));
      } else if (auto st = source.skip(); !st) {
        return st;
      }
      continue;
    }
    if (given[index]) return fail(fmt::format("duplicate field `{}`", key));
    if (auto st = read_field(source, out, index); !st) return st;
    given.set(index);
  }
}

template <class T>
Status check_missing(const Given& given, std::size_t lo, std::size_t hi) {
  static constexpr auto keys = field_keys<T>();
  static constexpr auto required = field_required<T>();
  for (std::size_t i = lo; i < hi; ++i) {
    if (!given[i] && required[i]) return fail(fmt::format("missing field `{}`", keys[i]));
  }
  return {};
}

template <class T>
Status read_array_form(JsonSource& source, T& out) {
  constexpr std::size_t n = field_count<T>();
  static constexpr auto defaulted = field_defaulted<T>();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = source.next_element();
    if (!more) return fail(more.error());
    if (!*more) {
      for (std::size_t j = i; j < n; ++j) {
        if (!defaulted[j]) {
          return fail(fmt::format("invalid length {}, expected {}", count, length_text(RecordInfo<T>::name, n)));
        }
      }
      return {};
    }
    if (auto st = read_field(source, out, i); !st) return st;
    ++count;
  }
  auto extra = count_extra(source);
  if (!extra) return fail(extra.error());
  if (*extra == 0) return {};
  return fail(fmt::format("invalid length {}, expected fewer elements in array", count + *extra));
}

template <class T>
Status read_record(JsonSource& source, T& out) {
  constexpr std::size_t n = field_count<T>();
  constexpr std::size_t group = group_from<T>();
  static_assert(n <= 64);
  JsonScalar start;
  if (auto st = source.next(start); !st) return st;
  if (start.kind == JsonKind::array && group == n) return read_array_form(source, out);
  if (start.kind != JsonKind::object) {
    return fail(invalid_type(start, fmt::format("struct {}", RecordInfo<T>::name)));
  }
  Given given;
  if constexpr (group == n) {
    if (auto st = read_object_keys(source, out, given, 0, n, nullptr); !st) return st;
    return check_missing<T>(given, 0, n);
  } else {
    std::vector<std::pair<std::string, nlohmann::json>> aside;
    if (auto st = read_object_keys(source, out, given, 0, group, &aside); !st) return st;
    for (auto& [key, value] : aside) {
      const std::size_t index = find_key<T>(key, group, n);
      if (index == std::size_t(-1)) continue;
      if (given[index]) return fail(fmt::format("duplicate field `{}`", key));
      JsonValueSource inner(value);
      if (auto st = read_field(inner, out, index); !st) return st;
      given.set(index);
    }
    if (auto st = check_missing<T>(given, 0, group); !st) return st;
    return check_missing<T>(given, group, n);
  }
}

template <class T>
Status read_value(JsonSource& source, T& out) {
  if constexpr (is_optional<T>::value) {
    auto kind = source.peek();
    if (!kind) return fail(kind.error());
    if (*kind == JsonKind::null) {
      JsonScalar null;
      out.reset();
      return source.next(null);
    }
    typename T::value_type value{};
    if (auto st = read_value(source, value); !st) return st;
    out = std::move(value);
    return {};
  } else if constexpr (is_json_v<T>) {
    auto value = source.take();
    if (!value) return fail(value.error());
    out = std::move(*value);
    return {};
  } else if constexpr (is_map_v<T>) {
    return read_map(source, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(source, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(source, out);
  } else if constexpr (std::is_integral_v<T>) {
    __int128 value = 0;
    auto st = read_integer(source, integer_name<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           value);
    if (st) out = T(value);
    return st;
  } else if constexpr (std::is_floating_point_v<T>) {
    double value = 0;
    auto st = read_f64(source, value);
    if (st) out = T(value);
    return st;
  } else if constexpr (Enumeration<T>) {
    auto index = read_enum(source, EnumInfo<T>::names);
    if (!index) return fail(index.error());
    out = T(*index);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (auto st = read_sequence_start(source); !st) return st;
    out.clear();
    while (true) {
      auto more = source.next_element();
      if (!more) return fail(more.error());
      if (!*more) return {};
      typename T::value_type element{};
      if (auto st = read_value(source, element); !st) return st;
      out.push_back(std::move(element));
    }
  } else {
    static_assert(Record<T>, "a field kind the record layer does not know");
    return read_record(source, out);
  }
}

// Writing in declaration order.
template <class T>
void write_value(JsonWriter& w, const T& v);
template <class T>
nlohmann::json value_of(const T& v);

template <class R, class F>
void write_field(JsonWriter& w, const R& record, const F& f) {
  const auto& member = record.*(f.member);
  if constexpr (is_optional<typename F::Member>::value) {
    if (!member.has_value() && f.omit) return;
  }
  w.key(f.key);
  if (f.value_form) {
    w.value(value_of(member));
  } else {
    write_value(w, member);
  }
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  if constexpr (is_optional<T>::value) {
    if (v.has_value()) {
      write_value(w, *v);
    } else {
      w.null_value();
    }
  } else if constexpr (is_json_v<T>) {
    w.value(v);
  } else if constexpr (is_map_v<T>) {
    w.begin_object();
    for (const auto& [k, value] : v) {
      w.key(k);
      w.value(value);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(std::int64_t(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(std::uint64_t(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.floating(double(v));
  } else if constexpr (Enumeration<T>) {
    w.string(EnumInfo<T>::names[std::size_t(v)]);
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& element : v) write_value(w, element);
    w.end_array();
  } else {
    static_assert(Record<T>, "a field kind the record layer does not know");
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, RecordInfo<T>::fields());
    w.end_object();
  }
}

// The value form: a free JSON value (objects with sorted keys).
template <class T>
nlohmann::json value_of(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v.has_value() ? value_of(*v) : nlohmann::json(nullptr);
  } else if constexpr (is_json_v<T>) {
    return v;
  } else if constexpr (is_map_v<T>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return nlohmann::json(v);
  } else if constexpr (Enumeration<T>) {
    return nlohmann::json(std::string(EnumInfo<T>::names[std::size_t(v)]));
  } else if constexpr (is_vector<T>::value) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : v) array.push_back(value_of(element));
    return array;
  } else {
    static_assert(Record<T>, "a field kind the record layer does not know");
    nlohmann::json object = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                if constexpr (is_optional<typename std::decay_t<decltype(f)>::Member>::value) {
                  if (!member.has_value() && f.omit) return;
                }
                object[std::string(f.key)] = value_of(member);
              }(),
              ...);
        },
        RecordInfo<T>::fields());
    return object;
  }
}

template <class T>
std::string kind_name() {
  if constexpr (is_optional<T>::value) {
    return kind_name<typename T::value_type>();
  } else if constexpr (is_json_v<T>) {
    return "json";
  } else if constexpr (is_map_v<T>) {
    return "map";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(integer_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return "f64";
  } else if constexpr (Enumeration<T>) {
    return std::string(EnumInfo<T>::name);
  } else if constexpr (is_vector<T>::value) {
    return "list<" + kind_name<typename T::value_type>() + ">";
  } else {
    return std::string(RecordInfo<T>::name);
  }
}

}  // namespace record_detail

// Reads a record (or any field kind) from a free JSON value; keys are visited in
// ascending order. Error: one of the record reading texts ("missing field `x`",
// "invalid type: null, expected a string", "invalid length 0, expected struct X
// with 1 element", "unknown variant `x`, expected ...").
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  JsonValueSource source(value);
  T out{};
  if (auto st = record_detail::read_value(source, out); !st) return fail(st.error());
  return out;
}

// Reads a record from JSON text (a file, an HTTP body) in document order: the
// same key twice is refused, only white space may surround the value. Error:
// a record or JSON reader text followed by " at line {} column {}".
template <class T>
Result<T> read_json_text(std::string_view text) {
  JsonTextSource source(text);
  T out{};
  if (auto st = record_detail::read_value(source, out); !st) return fail(st.error() + source.position_suffix());
  if (auto st = source.finish(); !st) return fail(st.error() + source.position_suffix());
  return out;
}

// Reads the argument `key` of command `command` from the call's payload object.
// Errors, all wrapped in "invalid args `{key}` for command `{command}`: {}":
// "command {} missing required key {}" and the record reading texts.
template <class T>
Result<T> read_argument(std::string_view command, std::string_view key, const nlohmann::json& payload) {
  auto wrap = [&](const std::string& reason) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  };
  const auto it = payload.is_object() ? payload.find(key) : payload.end();
  if (!payload.is_object() || it == payload.end()) {
    return wrap(fmt::format("command {} missing required key {}", command, key));
  }
  auto value = read_json_value<T>(*it);
  if (!value) return wrap(value.error());
  return value;
}

// Reads an optional argument: an absent key and null both give no value.
// Errors: as read_argument.
template <class T>
Result<std::optional<T>> read_optional_argument(std::string_view command, std::string_view key,
                                                const nlohmann::json& payload) {
  if (!payload.is_object()) return std::optional<T>();
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::optional<T>();
  auto value = read_argument<T>(command, key, payload);
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

// The argument error for a call that carried raw bytes instead of JSON.
std::string bytes_payload_argument_error(std::string_view command, std::string_view key);

// A record (or list, text, ...) as compact JSON text with keys in declaration
// order. Never fails.
template <class T>
std::string write_json(const T& value) {
  JsonWriter writer;
  record_detail::write_value(writer, value);
  return writer.take();
}

// The same, refusing what the writer could not write exactly: "recursion
// limit exceeded" for a free JSON value nested past kJsonDepthLimit and, with
// `exact_text`, "path contains invalid UTF-8 characters" for a text (a folder
// name) that is not UTF-8. Replies are written this way.
template <class T>
Result<std::string> write_json_checked(const T& value, bool exact_text = true) {
  JsonWriter writer(false, exact_text);
  record_detail::write_value(writer, value);
  if (!writer.error().empty()) return fail(writer.error());
  return writer.take();
}

// The same, followed by a line feed: one line of a JSON-lines file.
template <class T>
std::string write_json_line(const T& value) {
  std::string line = write_json(value);
  line += '\n';
  return line;
}

// The same, indented by two spaces per level, one key per line, no final line break.
template <class T>
std::string write_json_pretty(const T& value) {
  JsonWriter writer(true);
  record_detail::write_value(writer, value);
  return writer.take();
}

// The record's value form: a free JSON value whose objects keep their keys in
// ascending byte order; fields are left out exactly as in the written form.
template <class T>
nlohmann::json to_json_value(const T& value) {
  return record_detail::value_of(value);
}

// The text of an enumeration value.
template <Enumeration E>
constexpr std::string_view enum_text(E value) {
  return EnumInfo<E>::names[std::size_t(value)];
}

// The enumeration value of a text, compared exactly; none for another text.
template <Enumeration E>
std::optional<E> enum_from_text(std::string_view text) {
  std::size_t i = 0;
  for (std::string_view name : EnumInfo<E>::names) {
    if (name == text) return E(i);
    ++i;
  }
  return std::nullopt;
}

// One field as the schema lists it: key, kind ("text", "u32", "list<text>",
// an enumeration's or record's name), presence ("required", "optional",
// "default") and, for optional fields, how a missing value is written
// ("null" or "omit"): "pid:u32:optional:omit".
template <Record T>
std::vector<std::string> record_schema() {
  std::vector<std::string> out;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::decay_t<decltype(f)>;
              using M = typename F::Member;
              std::string line = std::string(f.key) + ":" + record_detail::kind_name<M>();
              if (f.defaulted) {
                line += ":default";
              } else if (record_detail::is_optional<M>::value) {
                line += ":optional";
              } else {
                line += ":required";
              }
              if constexpr (record_detail::is_optional<M>::value) line += f.omit ? ":omit" : ":null";
              out.push_back(std::move(line));
            }(),
            ...);
      },
      RecordInfo<T>::fields());
  return out;
}

}  // namespace vornw
