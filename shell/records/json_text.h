#pragma once
// The exact JSON text rules of the shell's records: the reader (document order,
// duplicate keys visible, a nesting limit, fixed error texts with positions),
// the writer (compact or indented, shortest floats, minimal escaping, never
// throws) and the sources that the record layer reads from: JSON text or a
// free JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_describe.h"
#include "base/result.h"

namespace vornw {

// The nesting limit, kJsonDepthLimit, is base/json_depth.h's.

// Parses JSON text into a free JSON value (objects in ascending key order, a
// later duplicate key replacing the earlier one). Error: the reader's message
// followed by " at line {} column {}" ("trailing characters", "EOF while
// parsing a value", "recursion limit exceeded", ...).
Result<nlohmann::json> parse_json(std::string_view text);

// A free JSON value as compact JSON text (keys in ascending order, floats in
// the shortest form, non-finite floats as null, invalid UTF-8 as U+FFFD). A
// value nested deeper than kJsonDepthLimit has its deeper levels written as
// null.
std::string write_json_value(const nlohmann::json& value);

// An integer literal wider than 64 bits is kept in a free JSON value with every
// digit: json_big_integer and json_big_integer_text of base/json_describe.h.

// format_f64 (the shortest float form) is base/json_describe.h's.

// Appends `text` as a JSON string: only the quote, the backslash and control
// characters are escaped; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Writes JSON text into one growable buffer, compact or indented by two spaces
// per level. Commas, colons and line breaks are placed by the writer. Never throws
// on content. What cannot be written is kept as the writer's error(), the first
// one only: "recursion limit exceeded" for a free JSON value that nests past
// kJsonDepthLimit (its deeper levels are written as null, without recursion),
// and, for a writer of exact texts, "path contains invalid UTF-8 characters"
// for a text that is not UTF-8 (written with U+FFFD in its place).
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false, bool exact_text = false) : pretty_(pretty), exact_text_(exact_text) {
    out_.reserve(128);
  }

  // Scalars: null, true/false, decimal integers, floats as format_f64 gives
  // them (non-finite as null) and texts as append_json_string gives them.
  void null_value();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);
  void string(std::string_view value);
  // A free JSON value, its objects in their (ascending) key order.
  void value(const nlohmann::json& value);

  // Objects and arrays; inside an object every value follows a key().
  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // The first thing that could not be written; empty when all was.
  const std::string& error() const { return error_; }

 private:
  void before_value();
  void newline_indent();
  void scalar_value(const nlohmann::json& value);
  void set_error(std::string_view text);

  struct Level {
    bool array;
    bool empty;
  };
  bool pretty_;
  bool exact_text_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
  std::string error_;
};

// The JSON kinds a source can hand out.
// `big_integer`: an integer literal wider than 64 bits, its decimal text in
// JsonScalar::text.
enum class JsonKind : std::uint8_t {
  null,
  boolean,
  integer,
  unsigned_integer,
  floating,
  string,
  array,
  object,
  big_integer
};

// One value taken from a source: a scalar whole, or the opening of an array or
// object (whose content follows through next_element / next_key).
struct JsonScalar {
  JsonKind kind = JsonKind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
};

// How a value is named in "invalid type" and "invalid value" texts:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map". The free JSON value's form is
// base/json_describe.h's describe_json.
std::string describe_json(const JsonScalar& value);

// A stream of JSON values that records are read from.
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  // The kind of the next value, without taking it (numbers may be reported as
  // `floating` before they are read). Error: a JSON syntax text.
  virtual Result<JsonKind> peek() = 0;
  // Takes the next value: a scalar whole, or the opening of an array or object.
  virtual Status next(JsonScalar& out) = 0;
  // Inside an array: whether another element follows (false consumes the end).
  virtual Result<bool> next_element() = 0;
  // Inside an object: the next key into `key` and true, or false at its end.
  virtual Result<bool> next_key(std::string& key) = 0;
  // Skips the next value whole.
  virtual Status skip() = 0;
  // Takes the next value whole as a free JSON value.
  virtual Result<nlohmann::json> take() = 0;
  // Whether keys come straight from text (so the same key can come twice).
  virtual bool from_text() const = 0;
};

// Reads JSON text in document order.
class JsonTextSource final : public JsonSource {
 public:
  explicit JsonTextSource(std::string_view text) : text_(text) {}

  Result<JsonKind> peek() override;
  Status next(JsonScalar& out) override;
  Result<bool> next_element() override;
  Result<bool> next_key(std::string& key) override;
  Status skip() override;
  Result<nlohmann::json> take() override;
  bool from_text() const override { return true; }

  // After the top value: only white space may follow ("trailing characters").
  Status finish();
  // " at line {} column {}" for where reading stopped.
  std::string position_suffix() const;

 private:
  struct Frame {
    bool array;
    bool first;
  };
  void skip_ws();
  std::unexpected<std::string> syntax(std::string_view message, bool consume_offending);
  Status parse_string(std::string& out);
  Status parse_number(JsonScalar& out);
  Status parse_literal(std::string_view word);
  Status enter(bool array);
  Result<bool> container_next(bool array, std::string* key);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
};

// Reads a free JSON value (object keys in ascending order, one entry each).
class JsonValueSource final : public JsonSource {
 public:
  explicit JsonValueSource(const nlohmann::json& root) : pending_(&root) {}

  Result<JsonKind> peek() override;
  Status next(JsonScalar& out) override;
  Result<bool> next_element() override;
  Result<bool> next_key(std::string& key) override;
  Status skip() override;
  Result<nlohmann::json> take() override;
  bool from_text() const override { return false; }

 private:
  struct Frame {
    const nlohmann::json* node;
    std::size_t index;
    nlohmann::json::const_iterator it;
  };
  const nlohmann::json* pending_;
  std::vector<Frame> frames_;
};

}  // namespace vornw
