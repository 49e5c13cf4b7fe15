/*
 * Turns the next JSON value of a source into one C++ value, or into the error text that says why
 * it does not fit. The templates in record.h pick a reader by the member's type and pass it a
 * source shared by the whole record, so a reader must consume exactly its own value before the
 * next one starts. Scalars are taken with `next`, while objects wanted whole are recognised with
 * `peek` first and then fetched with `take`. Outputs are assigned only on success, and the first
 * failure ends the read.
 */
#include "shell/records/record.h"

#include <cmath>
#include <cstdlib>

namespace vornw {
namespace record_detail {
namespace {

// A literal wider than 64 bits whose magnitude no JSON number reaches (beyond
// the largest double) is refused as the JSON reader refuses 1e400, whatever
// field it was meant for.
constexpr std::string_view kNumberOutOfRange = "number out of range";

// `strtod` returns infinity on overflow, so 1 followed by 400 zeros is caught here, while 1
// followed by 30 zeros stays finite and is left to the caller.
bool beyond_any_number(const JsonScalar& value) {
  return value.kind == JsonKind::big_integer && std::isinf(std::strtod(value.text.c_str(), nullptr));
}

}  // namespace

std::string invalid_type(const JsonScalar& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

Status read_string(JsonSource& source, std::string& out) {
  JsonScalar value;
  if (auto st = source.next(value); !st) return st;
  if (value.kind != JsonKind::string) return fail(invalid_type(value, "a string"));
  out = std::move(value.text);
  return {};
}

Status read_bool(JsonSource& source, bool& out) {
  JsonScalar value;
  if (auto st = source.next(value); !st) return st;
  if (value.kind != JsonKind::boolean) return fail(invalid_type(value, "a boolean"));
  out = value.boolean;
  return {};
}

// `__int128` holds both the signed and the unsigned 64-bit range, so one comparison serves every
// width: 300 for a u8 gives "invalid value", as does -1 for a u32. A floating literal is refused
// by type instead.
Status read_integer(JsonSource& source, std::string_view name, __int128 min, __int128 max, __int128& out) {
  JsonScalar value;
  if (auto st = source.next(value); !st) return st;
  __int128 number = 0;
  if (value.kind == JsonKind::integer) {
    number = value.integer;
  } else if (value.kind == JsonKind::unsigned_integer) {
    number = value.unsigned_integer;
  } else if (value.kind == JsonKind::big_integer) {
    if (beyond_any_number(value)) return fail(std::string(kNumberOutOfRange));
    return fail(fmt::format("invalid value: {}, expected {}", describe_json(value), name));
  } else {
    return fail(invalid_type(value, name));
  }
  if (number < min || number > max) {
    return fail(fmt::format("invalid value: {}, expected {}", describe_json(value), name));
  }
  out = number;
  return {};
}

// Integers are accepted too, but above 2^53 they may be rounded to the nearest double.
Status read_f64(JsonSource& source, double& out) {
  JsonScalar value;
  if (auto st = source.next(value); !st) return st;
  switch (value.kind) {
    case JsonKind::integer: out = double(value.integer); return {};
    case JsonKind::unsigned_integer: out = double(value.unsigned_integer); return {};
    case JsonKind::floating: out = value.floating; return {};
    case JsonKind::big_integer:
      if (beyond_any_number(value)) return fail(std::string(kNumberOutOfRange));
      out = std::strtod(value.text.c_str(), nullptr);
      return {};
    default: return fail(invalid_type(value, "f64"));
  }
}

// The kind is peeked because `next` would consume the start of an object that `take` needs whole;
// for other kinds `next` supplies the value named in the error.
Status read_map(JsonSource& source, nlohmann::json::object_t& out) {
  auto kind = source.peek();
  if (!kind) return fail(kind.error());
  if (*kind != JsonKind::object) {
    JsonScalar value;
    if (auto st = source.next(value); !st) return st;
    return fail(invalid_type(value, "a map"));
  }
  auto value = source.take();
  if (!value) return fail(value.error());
  out = std::move(value->get_ref<nlohmann::json::object_t&>());
  return {};
}

namespace {

std::string variant_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The index becomes the enumerator by a plain cast in `read_value`, so the names must follow
// enumerators numbered from 0 without gaps.
Result<std::size_t> find_variant(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", text, variant_list(names)));
}

}  // namespace

// Both "a" and {"a": null} select the name `a`. An unknown key is reported before a value that is
// not null.
Result<std::size_t> read_enum(JsonSource& source, std::span<const std::string_view> names) {
  auto kind = source.peek();
  if (!kind) return fail(kind.error());
  if (*kind == JsonKind::object) {
    // An object names the value by its one key, whose value must be null.
    auto object = source.take();
    if (!object) return fail(object.error());
    if (object->size() != 1) return fail("invalid value: map, expected map with a single key");
    const auto entry = object->begin();
    auto index = find_variant(entry.key(), names);
    if (!index) return index;
    if (!entry.value().is_null()) {
      return fail(fmt::format("invalid type: {}, expected unit", describe_json(entry.value())));
    }
    return index;
  }
  JsonScalar value;
  if (auto st = source.next(value); !st) return fail(st.error());
  if (value.kind != JsonKind::string) return fail(invalid_type(value, "string or map"));
  return find_variant(value.text, names);
}

// Consumes only the opening of the array; the caller must then call `next_element` until it
// reports the end.
Status read_sequence_start(JsonSource& source) {
  JsonScalar value;
  if (auto st = source.next(value); !st) return st;
  if (value.kind != JsonKind::array) return fail(invalid_type(value, "a sequence"));
  return {};
}

std::string length_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// Runs after the declared fields are read. Each surplus element must be skipped before the next is
// asked for: with 2 fields and 5 elements it returns 3, and the caller reports length 5.
Result<std::size_t> count_extra(JsonSource& source) {
  std::size_t extra = 0;
  while (true) {
    auto more = source.next_element();
    if (!more) return fail(more.error());
    if (!*more) return extra;
    ++extra;
    if (auto st = source.skip(); !st) return fail(st.error());
  }
}

}  // namespace record_detail

std::string bytes_payload_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call "
                     "used a bytes payload",
                     key, command, command, key);
}

}  // namespace vornw
