/*
 * Writes JSON text piece by piece and reads it back through two pull sources, one over text and
 * one over a parsed value. A reader calls next() for a value; if that is a container, it calls
 * next_element() or next_key() before each child until the answer is false. The writer and both
 * sources keep a stack of open containers, which drives commas and indentation, tells where a
 * child belongs and serves the depth limit. Errors travel as returned texts in the sources, while
 * the writer stores its first error and goes on. parse_json adds the line and column to a failure.
 */
#include "shell/records/json_text.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <limits>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf.h"

namespace vornw {
namespace {

// U+FFFD in UTF-8, written in place of bytes that do not decode.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Made once, on first use, and kept for the life of the process, so parsing a float does not build
// a locale each time.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Bytes from start up to i are checked but not yet copied. Plain text is thus appended in whole
  // runs, and a run ends only at a byte that must be replaced or escaped.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Decoded d = decode_utf8_at(text, i);
      if (d.valid) {
        i += d.length;
        continue;
      }
      // The run before the bad bytes goes out first, then one replacement for the d.length bytes
      // skipped. That length must be at least 1, or the loop would stand still.
      out.append(text.data() + start, i - start);
      out += kReplacement;
      i += d.length;
      start = i;
      continue;
    }
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      }
    }
    ++i;
    start = i;
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

// Called before each value is written. After a key the comma and indentation are already out, so
// the flag is just cleared; at the root there is nothing to separate; otherwise this is an array
// element and gets its own comma and line.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (pretty_) newline_indent();
}

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::integer(std::int64_t value) {
  before_value();
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so to_chars cannot
  // run out of room and its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::floating(double value) {
  before_value();
  out_ += format_f64(value);
}

void JsonWriter::string(std::string_view value) {
  before_value();
  // An invalid text is still written, with replacements, so the output stays well formed; the
  // stored error is what tells the caller that the text was changed. Keys do not pass through this
  // check.
  if (exact_text_ && !is_valid_utf8(value)) set_error("path contains invalid UTF-8 characters");
  append_json_string(out_, value);
}

void JsonWriter::set_error(std::string_view text) {
  // The first error is kept, since later ones may only follow from it.
  if (error_.empty()) error_ = text;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({false, true});
}

void JsonWriter::key(std::string_view key) {
  // An object must be open, because levels_.back() is read unchecked. The comma is placed here,
  // and after_key_ stops the value that follows from adding another.
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (pretty_) newline_indent();
  append_json_string(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  // The level is copied and popped before the indentation, so the closing brace lines up with the
  // parent's depth. An empty object stays on one line as {}.
  const Level level = levels_.back();
  levels_.pop_back();
  if (pretty_ && !level.empty) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({true, true});
}

void JsonWriter::end_array() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (pretty_ && !level.empty) newline_indent();
  out_ += ']';
}

void JsonWriter::scalar_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::string: string(value.get_ref<const std::string&>()); return;
    case T::boolean: boolean(value.get<bool>()); return;
    case T::number_integer: integer(value.get<std::int64_t>()); return;
    case T::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); return;
    case T::number_float: floating(value.get<double>()); return;
    case T::binary:
      // An integer wider than 64 bits is carried in a binary value; its digits go out bare, as a
      // number. Other binary data is written as an array of byte values.
      if (auto digits = json_big_integer_text(value); !digits.empty()) {
        before_value();
        out_ += digits;
        return;
      }
      begin_array();
      for (std::uint8_t b : value.get_binary()) unsigned_integer(b);
      end_array();
      return;
    default: null_value(); return;
  }
}

void JsonWriter::value(const nlohmann::json& root) {
  // Walked with a stack of its own: a value built in code can nest deeper
  // than any thread's stack would allow.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& v) {
    // A container is only opened here; its children are written by the loop below. The limit
    // counts levels_, so containers that the writer had open before this call use up part of it.
    // One too deep becomes null, which keeps the surrounding text well formed.
    if (!v.is_object() && !v.is_array()) return scalar_value(v);
    if (levels_.size() >= kJsonDepthLimit) {
      set_error("recursion limit exceeded");
      return null_value();
    }
    if (v.is_object()) {
      begin_object();
    } else {
      begin_array();
    }
    // The frame points into the caller's value, which must stay unchanged until the walk ends.
    stack.push_back({&v, v.cbegin()});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->cend()) {
      if (top.node->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    // The iterator moves on before the child is opened, so the parent resumes at the next child
    // once the nested frame is popped.
    const auto it = top.next++;
    if (top.node->is_object()) key(it.key());
    open(*it);  // may grow the stack; `top` is not used after this
  }
}

std::string write_json_value(const nlohmann::json& value) {
  JsonWriter writer;
  writer.value(value);
  return writer.take();
}

// ---------------------------------------------------------------------------
// Describing values

std::string describe_json(const JsonScalar& value) {
  // Gives a value's kind, and for scalars its content, for use in messages; containers are named
  // without their content.
  switch (value.kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::integer: return fmt::format("integer `{}`", value.integer);
    case JsonKind::unsigned_integer: return fmt::format("integer `{}`", value.unsigned_integer);
    case JsonKind::floating: return fmt::format("floating point `{}`", format_f64(value.floating));
    case JsonKind::string: return describe_json_string(value.text);
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
    case JsonKind::big_integer: return fmt::format("integer `{}`", value.text);
  }
  return "null";
}

// ---------------------------------------------------------------------------
// Reading JSON text

void JsonTextSource::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

std::unexpected<std::string> JsonTextSource::syntax(std::string_view message, bool consume_offending) {
  // Stepping over the offending byte makes the reported column count it. At the end of the text
  // there is nothing to step over, so the position stays.
  if (consume_offending && pos_ < text_.size()) ++pos_;
  return fail(std::string(message));
}

std::string JsonTextSource::position_suffix() const {
  const std::string_view read = text_.substr(0, pos_);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, pos_ - line_start);
}

Status JsonTextSource::finish() {
  skip_ws();
  // One value must fill the whole text; only whitespace may follow it.
  if (pos_ < text_.size()) return syntax("trailing characters", true);
  return {};
}

Result<JsonKind> JsonTextSource::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return syntax("EOF while parsing a value", false);
  switch (text_[pos_]) {
    case 'n': return JsonKind::null;
    case 't':
    case 'f': return JsonKind::boolean;
    case '"': return JsonKind::string;
    case '[': return JsonKind::array;
    case '{': return JsonKind::object;
    default:
      // The first byte cannot tell an integer from a float, so any number is announced as
      // floating; next() settles the exact kind.
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return JsonKind::floating;
      return syntax("expected value", true);
  }
}

Status JsonTextSource::parse_literal(std::string_view word) {
  // Compared byte by byte so that a failure points at the first wrong letter. In "truex" the word
  // itself matches, and the x is left for the next read to refuse.
  for (char expected : word) {
    if (pos_ >= text_.size()) return syntax("EOF while parsing a value", false);
    if (text_[pos_] != expected) return syntax("expected ident", true);
    ++pos_;
  }
  return {};
}

Status JsonTextSource::enter(bool array) {
  // The limit is checked before the frame is pushed, which also bounds the recursion of skip() and
  // take().
  if (frames_.size() >= kJsonDepthLimit) return syntax("recursion limit exceeded", true);
  ++pos_;
  frames_.push_back({array, true});
  return {};
}

Status JsonTextSource::next(JsonScalar& out) {
  // Only the member of out that belongs to the kind is set; the others keep what an earlier call
  // left. For a container just the opening bracket is consumed.
  skip_ws();
  if (pos_ >= text_.size()) return syntax("EOF while parsing a value", false);
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      out.kind = JsonKind::null;
      return parse_literal("null");
    case 't':
      out.kind = JsonKind::boolean;
      out.boolean = true;
      return parse_literal("true");
    case 'f':
      out.kind = JsonKind::boolean;
      out.boolean = false;
      return parse_literal("false");
    case '"':
      out.kind = JsonKind::string;
      ++pos_;
      return parse_string(out.text);
    case '[':
      out.kind = JsonKind::array;
      return enter(true);
    case '{':
      out.kind = JsonKind::object;
      return enter(false);
    default:
      if (c == '-' || is_digit(c)) return parse_number(out);
      return syntax("expected value", true);
  }
}

Status JsonTextSource::parse_string(std::string& out) {
  // The opening quote is already consumed. As in the writer, start marks a run that is copied in
  // one piece when an escape or the closing quote is reached.
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  auto read_hex4 = [&](std::uint32_t& value) -> Status {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= n) return syntax("EOF while parsing a string", false);
      const int h = hex_value(text_[pos_]);
      if (h < 0) return syntax("invalid escape", true);
      value = value * 16 + std::uint32_t(h);
      ++pos_;
    }
    return {};
  };
  while (true) {
    if (pos_ >= n) return syntax("EOF while parsing a string", false);
    const unsigned char c = s[pos_];
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      return {};
    }
    if (c >= 0x20 && c != '\\' && c < 0x80) {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Decoded d = decode_utf8_at(text_, pos_);
      // Invalid UTF-8 is refused here, whereas the writer replaces it.
      if (!d.valid) return syntax("invalid unicode code point", true);
      pos_ += d.length;
      continue;
    }
    if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string", true);
    // A backslash escape.
    out.append(text_.data() + start, pos_ - start);
    ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a string", false);
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (auto st = read_hex4(cp); !st) return st;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape", false);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) return syntax("EOF while parsing a string", false);
          if (text_[pos_] != '\\') return syntax("unexpected end of hex escape", true);
          ++pos_;
          if (pos_ >= n) return syntax("EOF while parsing a string", false);
          if (text_[pos_] != 'u') return syntax("unexpected end of hex escape", true);
          ++pos_;
          std::uint32_t low = 0;
          if (auto st = read_hex4(low); !st) return st;
          if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape", false);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, char32_t(cp));
        break;
      }
      default: return syntax("invalid escape", false);
    }
    start = pos_;
  }
}

Status JsonTextSource::parse_number(JsonScalar& out) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return syntax("EOF while parsing a value", false);
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (pos_ < n && is_digit(text_[pos_])) return syntax("invalid number", true);
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return syntax("invalid number", true);
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a value", false);
    if (!is_digit(text_[pos_])) return syntax("invalid number", true);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a value", false);
    if (!is_digit(text_[pos_])) return syntax("invalid number", true);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    std::uint64_t value = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      const std::uint64_t d = std::uint64_t(text_[i] - '0');
      // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
      // 1844674407370955161, a digit 5 still fits and gives the largest 64-bit number, while a
      // digit 6 lowers the bound to 1844674407370955160 and counts as overflow.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + d;
    }
    // Every integer without a minus sign that fits is reported as unsigned, even a small one; the
    // signed kind is for negative texts, -0 among them, which becomes plain 0.
    if (!overflow && !negative) {
      out.kind = JsonKind::unsigned_integer;
      out.unsigned_integer = value;
      return {};
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
    if (!overflow && value <= kMinMagnitude) {
      out.kind = JsonKind::integer;
      // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is given
      // directly. One more, -9223372036854775809, goes on to the big integer case.
      out.integer = value == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
      return {};
    }
    // Wider than 64 bits: kept as its text, so no digit is lost.
    out.kind = JsonKind::big_integer;
    out.text.assign(text_.substr(start, pos_ - start));
    return {};
  }
  // A float: the C locale's strtod, so that the process locale's decimal point
  // never matters.
  char small[64];
  std::string large;
  const std::size_t len = pos_ - start;
  const char* number = nullptr;
  // strtod needs a terminated string, which a view does not promise. Up to 63 characters are
  // copied to the stack, leaving a byte for the terminator; longer numbers use the heap.
  if (len < sizeof small) {
    std::memcpy(small, text_.data() + start, len);
    small[len] = '\0';
    number = small;
  } else {
    large.assign(text_.data() + start, len);
    number = large.c_str();
  }
  errno = 0;
  const double value = strtod_l(number, nullptr, c_locale());
  // ERANGE is also set on underflow, so infinity is tested too: 1e400 is refused, while 1e-400 is
  // accepted as a value at or near zero.
  if (errno == ERANGE && std::isinf(value)) return syntax("number out of range", false);
  out.kind = JsonKind::floating;
  out.floating = value;
  return {};
}

Result<bool> JsonTextSource::container_next(bool array, std::string* key) {
  Frame& frame = frames_.back();
  const std::size_t n = text_.size();
  const char close = array ? ']' : '}';
  skip_ws();
  if (pos_ >= n) return syntax(array ? "EOF while parsing a list" : "EOF while parsing an object", false);
  // The end is tested before the comma, so [] and [1] both close here. In [1,] the bracket comes
  // after the comma and is refused below.
  if (text_[pos_] == close) {
    ++pos_;
    // This ends the life of the frame reference, so nothing may use it past this point.
    frames_.pop_back();
    return false;
  }
  if (frame.first) {
    frame.first = false;
  } else {
    if (text_[pos_] != ',') return syntax(array ? "expected `,` or `]`" : "expected `,` or `}`", true);
    ++pos_;
    skip_ws();
    if (pos_ < n && text_[pos_] == close) return syntax("trailing comma", true);
  }
  if (array) return true;
  skip_ws();
  if (pos_ >= n) return syntax("EOF while parsing an object", false);
  if (text_[pos_] != '"') return syntax("key must be a string", true);
  ++pos_;
  // The key is unescaped like any string, and the colon is consumed after it, so next() can read
  // the value directly.
  if (auto st = parse_string(*key); !st) return fail(st.error());
  skip_ws();
  if (pos_ >= n) return syntax("EOF while parsing an object", false);
  if (text_[pos_] != ':') return syntax("expected `:`", true);
  ++pos_;
  return true;
}

Result<bool> JsonTextSource::next_element() { return container_next(true, nullptr); }

Result<bool> JsonTextSource::next_key(std::string& key) { return container_next(false, &key); }

Status JsonTextSource::skip() {
  JsonScalar scalar;
  // Skipped values are still parsed in full, because the end of a value is found only by reading
  // it; a syntax error inside one is therefore reported.
  if (auto st = next(scalar); !st) return st;
  if (scalar.kind == JsonKind::array) {
    while (true) {
      auto more = next_element();
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (auto st = skip(); !st) return st;
    }
  }
  if (scalar.kind == JsonKind::object) {
    std::string key;
    while (true) {
      auto more = next_key(key);
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (auto st = skip(); !st) return st;
    }
  }
  return {};
}

Result<nlohmann::json> JsonTextSource::take() {
  JsonScalar scalar;
  if (auto st = next(scalar); !st) return fail(st.error());
  switch (scalar.kind) {
    case JsonKind::null: return nlohmann::json(nullptr);
    case JsonKind::boolean: return nlohmann::json(scalar.boolean);
    case JsonKind::integer: return nlohmann::json(scalar.integer);
    case JsonKind::unsigned_integer: return nlohmann::json(scalar.unsigned_integer);
    case JsonKind::floating: return nlohmann::json(scalar.floating);
    case JsonKind::big_integer: return json_big_integer(scalar.text);
    case JsonKind::string: return nlohmann::json(std::move(scalar.text));
    case JsonKind::array: {
      nlohmann::json array = nlohmann::json::array();
      while (true) {
        auto more = next_element();
        if (!more) return fail(more.error());
        if (!*more) return array;
        auto element = take();
        if (!element) return element;
        array.push_back(std::move(*element));
      }
    }
    case JsonKind::object: {
      nlohmann::json object = nlohmann::json::object();
      std::string key;
      while (true) {
        auto more = next_key(key);
        if (!more) return fail(more.error());
        if (!*more) return object;
        auto element = take();
        if (!element) return element;
        // A repeated key overwrites the earlier value: {"a":1,"a":2} yields 2.
        object[key] = std::move(*element);
      }
    }
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> parse_json(std::string_view text) {
  JsonTextSource source(text);
  auto value = source.take();
  // The source stays where it failed, so the position must be taken before anything else reads
  // from it.
  if (!value) return fail(value.error() + source.position_suffix());
  if (auto st = source.finish(); !st) return fail(st.error() + source.position_suffix());
  return value;
}

// ---------------------------------------------------------------------------
// Reading a free JSON value

Result<JsonKind> JsonValueSource::peek() {
  using T = nlohmann::json::value_t;
  // pending_ is the one value ready to be read. It is null once consumed, until next_element() or
  // next_key() supplies another.
  if (pending_ == nullptr) return fail("EOF while parsing a value");
  switch (pending_->type()) {
    case T::boolean: return JsonKind::boolean;
    case T::number_integer: return JsonKind::integer;
    case T::number_unsigned: return JsonKind::unsigned_integer;
    case T::number_float: return JsonKind::floating;
    case T::string: return JsonKind::string;
    case T::binary: return json_big_integer_text(*pending_).empty() ? JsonKind::array : JsonKind::big_integer;
    case T::array: return JsonKind::array;
    case T::object: return JsonKind::object;
    default: return JsonKind::null;
  }
}

Status JsonValueSource::next(JsonScalar& out) {
  using T = nlohmann::json::value_t;
  if (pending_ == nullptr) return fail("EOF while parsing a value");
  const nlohmann::json& value = *pending_;
  // Cleared before the kinds are handled, so a second read without moving on fails instead of
  // giving the same value twice.
  pending_ = nullptr;
  switch (value.type()) {
    case T::boolean:
      out.kind = JsonKind::boolean;
      out.boolean = value.get<bool>();
      return {};
    case T::number_integer:
      out.kind = JsonKind::integer;
      out.integer = value.get<std::int64_t>();
      return {};
    case T::number_unsigned:
      out.kind = JsonKind::unsigned_integer;
      out.unsigned_integer = value.get<std::uint64_t>();
      return {};
    case T::number_float:
      out.kind = JsonKind::floating;
      out.floating = value.get<double>();
      return {};
    case T::string:
      out.kind = JsonKind::string;
      out.text = value.get_ref<const std::string&>();
      return {};
    case T::array:
      out.kind = JsonKind::array;
      // Frames refer to the value without copying it, so the tree must outlive this source. Arrays
      // are followed by index and objects by iterator.
      frames_.push_back({&value, 0, {}});
      return {};
    case T::object:
      out.kind = JsonKind::object;
      frames_.push_back({&value, 0, value.cbegin()});
      return {};
    case T::binary: {
      if (auto digits = json_big_integer_text(value); !digits.empty()) {
        out.kind = JsonKind::big_integer;
        out.text = std::move(digits);
        return {};
      }
      // Bytes are read as an empty sequence; no record holds them.
      static const nlohmann::json kEmpty = nlohmann::json::array();
      out.kind = JsonKind::array;
      frames_.push_back({&kEmpty, 0, {}});
      return {};
    }
    default: out.kind = JsonKind::null; return {};
  }
}

Result<bool> JsonValueSource::next_element() {
  Frame& frame = frames_.back();
  if (frame.index < frame.node->size()) {
    // Replaces any value still pending, so an element the reader left unread is passed over.
    pending_ = &(*frame.node)[frame.index++];
    return true;
  }
  frames_.pop_back();
  return false;
}

Result<bool> JsonValueSource::next_key(std::string& key) {
  Frame& frame = frames_.back();
  if (frame.it != frame.node->cend()) {
    key = frame.it.key();
    // The element's own address is kept, so moving the iterator on does not disturb it.
    pending_ = &frame.it.value();
    ++frame.it;
    return true;
  }
  frames_.pop_back();
  return false;
}

Status JsonValueSource::skip() {
  // The tree is already parsed, so dropping the pointer is enough.
  pending_ = nullptr;
  return {};
}

Result<nlohmann::json> JsonValueSource::take() {
  if (pending_ == nullptr) return fail("EOF while parsing a value");
  // Containers already entered count towards the limit: with three open, the value may nest
  // kJsonDepthLimit less three. The min() keeps the unsigned subtraction from wrapping when more
  // are open than the limit allows.
  if (json_nests_deeper_than(*pending_, kJsonDepthLimit - std::min(frames_.size(), kJsonDepthLimit))) {
    pending_ = nullptr;
    return fail("recursion limit exceeded");
  }
  nlohmann::json copy = *pending_;
  pending_ = nullptr;
  return copy;
}

}  // namespace vornw
