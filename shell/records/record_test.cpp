// Reading and writing rules of the record layer, shown on the shell's records.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/launch_records.h"
#include "shell/records/record.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_records.h"

namespace vornw {
namespace {

using nlohmann::json;
using testing::error_of;

// Reads `request` of `command` from a payload given as JSON text.
template <class T>
Result<T> arg(const char* command, const char* payload) {
  // The payload is the whole argument object, with `request` as one of its keys, so a test can
  // also leave that key out. json::parse throws on malformed text, which would end the test with
  // an exception instead of giving an error result.
  return read_argument<T>(command, "request", json::parse(payload));
}

// A small record with one field of every kind, for the per-kind tables.
enum class Colour { Red, Green, DarkBlue };
// A table case names one key and leaves out the rest, so each field must tolerate being absent.
// Otherwise an accepted case such as {"flag":false} would fail with a missing field error.
struct Kinds {
  std::string text;
  bool flag = false;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  Colour colour = Colour::Red;
  std::vector<std::string> list;
  // A free JSON value takes null as a value of its own, unlike the text, list and colour fields,
  // which refuse it.
  json any;
  std::optional<std::string> maybe;
};

}  // namespace

// The names stand in enumerator order, so "dark_blue" belongs to DarkBlue. Matching is exact, and
// the unknown variant error lists the names in this same order, so reordering them changes both
// the mapping and the expected texts below.
VORNW_ENUM(Colour, "red", "green", "dark_blue");
// `maybe` needs no with_default(): an optional field that is absent reads as empty. The other
// fields would be reported missing without it.
VORNW_RECORD(Kinds, field("text", &R::text).with_default(), field("flag", &R::flag).with_default(),
             field("i32", &R::i32).with_default(), field("u32", &R::u32).with_default(),
             field("u16", &R::u16).with_default(), field("u64", &R::u64).with_default(),
             field("i64", &R::i64).with_default(), field("f64", &R::f64).with_default(),
             field("colour", &R::colour).with_default(), field("list", &R::list).with_default(),
             field("any", &R::any).with_default(), field("maybe", &R::maybe));

namespace {
// One field of each integer width and a float, for the range table.
struct Widths {
  // Each key is the type name that the error text gives after "expected", so a table row shows at
  // once which width refused the value. The exception is the integer of 400 digits, whose error
  // names no type.
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
};
}  // namespace

// The defaults let a case hold one key. An accepted or refused result then depends on that key's
// width alone.
VORNW_RECORD(Widths, field("i8", &R::i8).with_default(), field("i16", &R::i16).with_default(),
             field("i32", &R::i32).with_default(), field("i64", &R::i64).with_default(),
             field("u8", &R::u8).with_default(), field("u16", &R::u16).with_default(),
             field("u32", &R::u32).with_default(), field("u64", &R::u64).with_default(),
             field("f64", &R::f64).with_default());

namespace {

// The examples of the record conventions, word for word, on
// GetProcessStateRequest read as `request` of runtime_process_get.
TEST(RecordConventions, ExamplesOnGetProcessStateRequest) {
  // An unknown key is skipped together with its whole nested value, here an array holding an
  // object, and does not disturb the known field.
  auto extra = arg<GetProcessStateRequest>("runtime_process_get", R"({"request":{"game_id":"82","extra":[1,{"x":null}]}})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->game_id, "82");

  // In the array form elements carry no names, so position decides the field: element 0 is
  // `game_id`.
  auto array = arg<GetProcessStateRequest>("runtime_process_get", R"({"request":["82"]})");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->game_id, "82");

  struct Case {
    const char* payload;
    const char* error;
  };
  // The two length errors differ. Too few elements gives the struct name and the count it needs,
  // while too many says only that fewer were expected. A wrong type inside the record names the
  // field's kind ("a string"), whereas a wrong type for the record itself names the struct.
  const Case cases[] = {
      {R"({"request":{}})", "invalid args `request` for command `runtime_process_get`: missing field `game_id`"},
      {R"({"request":{"game_id":82}})",
       "invalid args `request` for command `runtime_process_get`: invalid type: integer `82`, expected a string"},
      {R"({"request":{"game_id":null}})",
       "invalid args `request` for command `runtime_process_get`: invalid type: null, expected a string"},
      {R"({"request":[]})",
       "invalid args `request` for command `runtime_process_get`: invalid length 0, expected struct "
       "GetProcessStateRequest with 1 element"},
      {R"({"request":["82","83"]})",
       "invalid args `request` for command `runtime_process_get`: invalid length 2, expected fewer elements in array"},
      {R"({"request":"82"})",
       "invalid args `request` for command `runtime_process_get`: invalid type: string \"82\", expected struct "
       "GetProcessStateRequest"},
      {R"({"other":{"game_id":"82"}})",
       "invalid args `request` for command `runtime_process_get`: command runtime_process_get missing required key "
       "request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(arg<GetProcessStateRequest>("runtime_process_get", c.payload)), c.error) << c.payload;
  }
  // A bytes payload has no JSON to look into, so this text is built from the command and key names
  // alone. It carries the same prefix as the errors of read_argument.
  EXPECT_EQ(bytes_payload_argument_error("runtime_process_get", "request"),
            "invalid args `request` for command `runtime_process_get`: command runtime_process_get expected a value "
            "for key request but the IPC call used a bytes payload");
}

TEST(RecordConventions, OptionalFieldNullAndAbsentAreTheSame) {
  auto with_null = read_json_value<PrepareGameUpdateRequest>(json::parse(R"({"game_id":"82","reason":null})"));
  auto without = read_json_value<PrepareGameUpdateRequest>(json::parse(R"({"game_id":"82"})"));
  // Both results must hold a value before they are dereferenced below, so this check stops the
  // test on failure.
  ASSERT_TRUE(with_null && without);
  EXPECT_FALSE(with_null->reason.has_value());
  EXPECT_FALSE(without->reason.has_value());
  // In the array form the optional element must still be there.
  EXPECT_TRUE(read_json_value<PrepareGameUpdateRequest>(json::parse(R"(["82",null,null])")));
  // The required count includes the optional fields: two elements are refused because the record
  // has three, although the last one could have been null.
  EXPECT_EQ(error_of(read_json_value<PrepareGameUpdateRequest>(json::parse(R"(["82",null])"))),
            "invalid length 2, expected struct PrepareGameUpdateRequest with 3 elements");
}

// An enumeration is read from its plain name or from an object with one key, the name, whose value
// is null. The checks go from outside to inside: string or map first, then the single key, then
// the name, then the null. So {"auto":1} complains about the 1, while {"Auto":null} complains
// about the name.
TEST(RecordConventions, EnumerationForms) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: reads as `auto`
  };
  const Case cases[] = {
      {R"("auto")", nullptr},
      {R"({"auto":null})", nullptr},
      {R"("Auto")", "unknown variant `Auto`, expected one of `auto`, `telecom`, `netcom`"},
      {R"({"Auto":null})", "unknown variant `Auto`, expected one of `auto`, `telecom`, `netcom`"},
      {R"({"auto":null,"netcom":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"auto":1})", "invalid type: integer `1`, expected unit"},
      {R"({"auto":"x"})", "invalid type: string \"x\", expected unit"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(["auto"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    // The case's value is pasted in as raw JSON, which lets one table cover strings, numbers,
    // arrays and objects in the same field.
    const json value = json::parse(std::string(R"({"game_id":"82","source_override":)") + c.value + "}");
    auto got = read_json_value<CheckUpdateRequest>(value);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.value << ": " << got.error();
      EXPECT_EQ(got->source_override, GameUpdateCheckSource::Auto);
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.value;
    }
  }
  // The expectation lists one name alone, two joined by "or".
  EXPECT_EQ(error_of(read_json_value<TrayMenuAction>(json("show"))),
            "unknown variant `show`, expected `show_main_window` or `quit_application`");
}

TEST(RecordConventions, KindsAcceptAndRefuse) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: accepted
  };
  // "Invalid type" means the wrong kind of JSON value, and "invalid value" the right kind outside
  // the field's range. The kind of a number follows its spelling, not its size: 1.0 and 5e0 are
  // whole but are refused by an integer field as floating point, and the second is reported as
  // `5.0`. The other way round is allowed, so a float field takes the integer 1. An error inside a
  // list is the element's own: ["a",1] expects a string, not a sequence.
  const Case cases[] = {
      {"text", R"("")", nullptr},
      {"text", R"(" padded ")", nullptr},
      {"text", "1", "invalid type: integer `1`, expected a string"},
      {"text", "[]", "invalid type: sequence, expected a string"},
      {"text", "{}", "invalid type: map, expected a string"},
      {"flag", "false", nullptr},
      {"flag", R"("true")", "invalid type: string \"true\", expected a boolean"},
      {"flag", "0", "invalid type: integer `0`, expected a boolean"},
      {"i32", "-2147483648", nullptr},
      {"i32", "2147483647", nullptr},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i32", "3000000000", "invalid value: integer `3000000000`, expected i32"},
      {"i32", "1.5", "invalid type: floating point `1.5`, expected i32"},
      {"i32", "1.0", "invalid type: floating point `1.0`, expected i32"},
      {"i32", "5e0", "invalid type: floating point `5.0`, expected i32"},
      {"u32", "4294967295", nullptr},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", R"("1")", "invalid type: string \"1\", expected u32"},
      {"u16", "65535", nullptr},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u64", "18446744073709551615", nullptr},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"i64", "-9223372036854775808", nullptr},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"f64", "1", nullptr},
      {"f64", "-1", nullptr},
      {"f64", "1e300", nullptr},
      {"f64", R"("1")", "invalid type: string \"1\", expected f64"},
      {"f64", "null", "invalid type: null, expected f64"},
      {"colour", R"("dark_blue")", nullptr},
      {"colour", R"("darkBlue")", "unknown variant `darkBlue`, expected one of `red`, `green`, `dark_blue`"},
      {"colour", "null", "invalid type: null, expected string or map"},
      {"list", "[]", nullptr},
      {"list", R"(["a","b"])", nullptr},
      {"list", R"("a")", "invalid type: string \"a\", expected a sequence"},
      {"list", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"list", "null", "invalid type: null, expected a sequence"},
      {"any", "null", nullptr},
      {"any", R"({"z":[1,{"y":null}]})", nullptr},
      {"maybe", "null", nullptr},
      {"maybe", "false", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("{\"") + c.key + "\":" + c.value + "}";
    // The same rule holds for a free JSON value and for JSON text.
    auto from_value = read_json_value<Kinds>(json::parse(text));
    // This reads the text directly, without building a JSON value first, so the two routes could
    // differ and are both checked.
    auto from_text = read_json_text<Kinds>(text);
    if (c.error == nullptr) {
      EXPECT_TRUE(from_value) << text << ": " << from_value.error();
      EXPECT_TRUE(from_text) << text << ": " << from_text.error();
    } else {
      EXPECT_EQ(error_of(from_value), c.error) << text;
      EXPECT_EQ(error_of(from_text).substr(0, std::string(c.error).size()), c.error) << text;
    }
  }
  // An integer wider than 64 bits is still an integer, from JSON text and from
  // a value the record layer's reader parsed.
  const std::string wide = R"({"u64":18446744073709551616})";
  // Column 27 is the last digit: the key and colon fill columns 2 to 7 and the 20 digits columns 8
  // to 27.
  EXPECT_EQ(error_of(read_json_text<Kinds>(wide)),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27");
  // parse_json is needed here instead of json::parse. The library's own parser stores an integer
  // beyond 64 bits as a floating point number, so the error could no longer call it an integer or
  // show its exact digits.
  EXPECT_EQ(error_of(read_json_value<Kinds>(*parse_json(wide))),
            "invalid value: integer `18446744073709551616`, expected u64");
}

// An integer just out of its field's range names its value; one longer than
// any JSON number can hold (400 digits) is refused as the JSON reader refuses
// 1e400, for every width and either sign, also when the field is a float.
TEST(RecordConventions, IntegersOutOfRangeHoweverLong) {
  // A 1 with 399 zeros is 10^399, far above the largest double, about 1.8e308.
  const std::string long_positive = "1" + std::string(399, '0');
  const std::string long_negative = "-" + long_positive;
  // This is 10^30: above the 64-bit limit of about 1.8e19 but well within a double, so it must
  // still be reported by its digits rather than as "number out of range".
  const std::string wide = "1" + std::string(30, '0');  // wider than 64 bits, still a number
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  // The first fifteen rows lie exactly one step outside a limit, for example 128 and -129 for i8.
  // The last two are far outside but still have a readable value.
  std::vector<Case> cases = {
      {"i8", "128", "invalid value: integer `128`, expected i8"},
      {"i8", "-129", "invalid value: integer `-129`, expected i8"},
      {"i16", "32768", "invalid value: integer `32768`, expected i16"},
      {"i16", "-32769", "invalid value: integer `-32769`, expected i16"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64"},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"u8", "-1", "invalid value: integer `-1`, expected u8"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u64", "18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u32", wide, "invalid value: integer `" + wide + "`, expected u32"},
      {"i64", "-" + wide, "invalid value: integer `-" + wide + "`, expected i64"},
  };
  // Nine keys with two signs add eighteen rows. The float field belongs here too, because its
  // range is exceeded as well.
  for (const char* key : {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f64"}) {
    cases.push_back({key, long_positive, "number out of range"});
    cases.push_back({key, long_negative, "number out of range"});
  }
  for (const auto& c : cases) {
    // The value is cut to 24 characters so that a failure message does not carry 400 digits.
    SCOPED_TRACE(c.key + " = " + c.value.substr(0, 24));
    const std::string text = "{\"" + c.key + "\":" + c.value + "}";
    auto parsed = parse_json(text);
    // Parsing must succeed even for the 400-digit numbers. The refusal comes only when a field is
    // read from the parsed value.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(error_of(read_json_value<Widths>(*parsed)), c.error);
    // The error points at the number's last digit, which is the character just before the closing
    // brace. For {"i8":128} the text has 10 characters, so the column is 9.
    const std::string column = std::to_string(text.size() - 1);
    EXPECT_EQ(error_of(read_json_text<Widths>(text)), c.error + " at line 1 column " + column);
  }
  // As a command's argument, the front end's text.
  auto parsed = parse_json(R"({"request":{"game_id":"82","account_id":"1","legacy":{"server_index":)" + long_negative +
                           "}}}");
  ASSERT_TRUE(parsed) << parsed.error();
  // The failing number sits two levels down, in `legacy`, yet the text names only the argument and
  // the command. It has no path to the inner field and no line or column, since the payload was
  // already parsed.
  EXPECT_EQ(error_of(read_argument<LaunchGameRequest>("runtime_launch_game", "request", *parsed)),
            "invalid args `request` for command `runtime_launch_game`: number out of range");
}

TEST(RecordConventions, ValuesReadBack) {
  auto got = read_json_text<Kinds>(
      R"({"text":"a\u00e9\ud83d\ude00","flag":true,"i32":-7,"u64":18446744073709551615,"f64":2,"colour":{"green":null},)"
      R"("list":["x"],"any":{"b":1,"a":[true]},"maybe":"m"})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(got->flag);
  EXPECT_EQ(got->i32, -7);
  // The largest 64-bit value would be rounded if it passed through a double on the way, so this
  // checks that integers stay integers.
  EXPECT_EQ(got->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(got->f64, 2.0);
  // The text gives the colour in its object form, {"green":null}, which yields the same value as
  // the plain name.
  EXPECT_EQ(got->colour, Colour::Green);
  EXPECT_EQ(got->list, std::vector<std::string>{"x"});
  // The nested free value was written with `b` first but comes out with sorted keys.
  EXPECT_EQ(write_json_value(got->any), R"({"a":[true],"b":1})");
  EXPECT_EQ(got->maybe, "m");
}

// Reading stops at the first error, so the order of visiting decides which one is reported. The
// same two wrong fields give the error for 2 when read from a parsed value and the error for 1
// when read from text.
TEST(RecordConventions, ErrorsComeInVisitingOrder) {
  // Payload objects are visited in ascending key order: `category` before `message`,
  // and a wrong value before any missing field.
  EXPECT_EQ(error_of(read_json_value<WriteDiagnosticLogRequest>(json::parse(R"({"message":1,"category":2})"))),
            "invalid type: integer `2`, expected a string");
  // `category` is absent here, but absence is known only after all present keys have been visited,
  // so the wrong `message` is reported first.
  EXPECT_EQ(error_of(read_json_value<WriteDiagnosticLogRequest>(json::parse(R"({"message":1})"))),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(read_json_value<WriteDiagnosticLogRequest>(json::parse(R"({"level":"info"})"))),
            "missing field `category`");
  // JSON text is visited in document order.
  EXPECT_EQ(error_of(read_json_text<WriteDiagnosticLogRequest>(R"({"message":1,"category":2})")),
            "invalid type: integer `1`, expected a string at line 1 column 12");
}

TEST(RecordConventions, TextReadingDuplicatesTrailingAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Lines and columns count from 1, and column 0 appears for empty text, where nothing was read. A
  // repeated field is refused at the colon after its second name, column 25, before the second
  // value is read. A missing field is reported at the closing brace, and a wrong number at its
  // last digit.
  const Case cases[] = {
      {R"({"game_id":"1","game_id":"2"})", "duplicate field `game_id` at line 1 column 25"},
      {"{\"game_id\":\"1\"} x", "trailing characters at line 1 column 17"},
      {"{\n  \"other\": 1\n}", "missing field `game_id` at line 3 column 1"},
      {"{\n  \"game_id\": 82\n}", "invalid type: integer `82`, expected a string at line 2 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"game_id":"1")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_json_text<GetProcessStateRequest>(c.text)), c.error) << c.text;
  }
  // White space around the value is accepted.
  EXPECT_TRUE(read_json_text<GetProcessStateRequest>(" \t\r\n{\"game_id\":\"1\"}\r\n\t "));
  // An unknown key is skipped even when it comes twice.
  EXPECT_TRUE(read_json_text<GetProcessStateRequest>(R"({"x":1,"x":{"a":[]},"game_id":"1"})"));
}

// A free object has no declared fields, so a repeated key is not an error as it is for a record's
// field; the last value replaces the earlier one.
TEST(RecordConventions, FreeObjectsSortKeysAndLaterDuplicateWins) {
  auto value = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(write_json_value(*value), R"({"a":2,"b":3})");
}

TEST(RecordConventions, WritingFloatsIntegersAndTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // Digits are the fewest that read back to the same double, hence the long form of 0.1 + 0.2.
  // Whole numbers keep ".0" so that they still read as floating point. Plain notation covers
  // 0.00001 and 1234567.0, while 1e16 and 1e-7 already use an exponent. JSON has no form for NaN
  // or infinity, so these become null.
  const Case floats[] = {
      {100.0, "100.0"},     {0.5, "0.5"},       {1e21, "1e21"},         {1.5e-7, "1.5e-7"},
      {-2.25, "-2.25"},     {0.0, "0.0"},       {1e16, "1e16"},         {1234567.0, "1234567.0"},
      {0.0001, "0.0001"},   {1e-5, "0.00001"},   {1e-7, "1e-7"},     {5e-324, "5e-324"},     {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : floats) EXPECT_EQ(write_json(c.value), c.text) << c.text;
  // Every finite float reads back to the same value.
  for (const auto& c : floats) {
    // Values written as null cannot make the round trip, because a float field refuses null.
    if (!std::isfinite(c.value)) continue;
    auto back = read_json_text<double>(write_json(c.value));
    ASSERT_TRUE(back) << back.error();
    // The comparison is exact on purpose: a tolerance would hide a writer that drops digits.
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_EQ(write_json(std::int32_t(-5)), "-5");
  EXPECT_EQ(write_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");

  struct TextCase {
    // A std::string is used because one case begins with a zero byte, where a plain C string would
    // end. That case passes its length of 3 explicitly.
    std::string value;
    const char* text;
  };
  const TextCase texts[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"游戏\xF0\x9F\x98\x80", "\"游戏\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 becomes U+FFFD: a lone continuation byte, a cut sequence,
      // an overlong form and an encoded surrogate.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE6\xB8", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : texts) EXPECT_EQ(write_json(c.value), c.text);
  // Free values pass through the same writer.
  json bad;
  // Indexing a null value with a key turns it into an object. The bytes FF and FE never occur in
  // UTF-8, and the key must be repaired as well as the value; the library's own dump would throw
  // on them by default.
  bad["k\xFF"] = "v\xFE";
  EXPECT_EQ(write_json_value(bad), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
}

TEST(RecordConventions, ValueDescriptions) {
  struct Case {
    const char* value;
    const char* named;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"2.0", "floating point `2.0`"},
      {"1e21", "floating point `1e21`"},
      {R"("q\"b\\")", R"(string "q\"b\\")"},
      {R"("\u0000\t\n\r")", R"(string "\0\t\n\r")"},
      {R"("\u0001\u007f\u200b")", R"(string "\u{1}\u{7f}\u{200b}")"},
      {R"("é游")", R"(string "é游")"},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const auto& c : cases) {
    // Read as a text, except a string, which is read as a boolean.
    const json value = json::parse(c.value);
    // Every case has to fail to produce a description, so the target type must be one that refuses
    // the value.
    const std::string got = value.is_string() ? error_of(read_json_value<bool>(value))
                                              : error_of(read_json_value<std::string>(value));
    EXPECT_EQ(got, std::string("invalid type: ") + c.named + (value.is_string() ? ", expected a boolean" : ", expected a string"))
        << c.value;
  }
}

}  // namespace
}  // namespace vornw
