/*
 * Checks what the argument readers accept and the exact wording of their refusals. The first test
 * feeds them values built in C++, the second values parsed from payload text, where integers can
 * be wider than 64 bits. The texts are compared whole, so a change in how a value is described or
 * an expectation is worded fails here.
 */
#include "framework/args.h"
#include "framework/payload_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace vornw::framework {
namespace {

TEST(ArgReaderTest, PlainKindsNameTheGivenValueAndTheExpectation) {
  struct Case {
    Json value;
    std::string text;
  };
  // The two 3000000000 values come from signed literals, so they reach the reader's signed branch
  // and miss the i32 range of -2147483648 to 2147483647 on either side.
  const std::vector<Case> i32 = {
      {Json(1.5), "invalid type: floating point `1.5`, expected i32"},
      {Json(5.0), "invalid type: floating point `5.0`, expected i32"},
      {Json(3000000000LL), "invalid value: integer `3000000000`, expected i32"},
      {Json(-3000000000LL), "invalid value: integer `-3000000000`, expected i32"},
      {Json(nullptr), "invalid type: null, expected i32"},
      {Json::array(), "invalid type: sequence, expected i32"},
      {Json::object(), "invalid type: map, expected i32"},
  };
  for (const auto& c : i32) EXPECT_EQ(ArgReader<std::int32_t>::read(c.value).error(), c.text);
  EXPECT_EQ(ArgReader<std::uint32_t>::read(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(*ArgReader<std::int32_t>::read(Json(-7)), -7);
  EXPECT_EQ(ArgReader<bool>::read(Json("a\"b\\\n\x01")).error(),
            "invalid type: string \"a\\\"b\\\\\\n\\u{1}\", expected a boolean");
  EXPECT_EQ(ArgReader<bool>::read(Json(true)).value(), true);
  // The float reader takes integers as well; the integer readers do not take floats.
  EXPECT_EQ(ArgReader<double>::read(Json(3)).value(), 3.0);
  // Values are named as the record layer names them.
  const std::vector<Case> text = {
      {Json(1e21), "invalid type: floating point `1e21`, expected a string"},
      {Json(1.5e-7), "invalid type: floating point `1.5e-7`, expected a string"},
      {Json(100.0), "invalid type: floating point `100.0`, expected a string"},
      {Json(std::uint64_t{18446744073709551615u}), "invalid type: integer `18446744073709551615`, expected a string"},
      {Json(false), "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : text) EXPECT_EQ(ArgReader<std::string>::read(c.value).error(), c.text);
  // The invisible U+200B is written as an escape, and the byte 0xff, which is not valid UTF-8, is
  // replaced by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(ArgReader<bool>::read(Json("a\u200bb\xff")).error(),
            "invalid type: string \"a\\u{200b}b\xEF\xBF\xBD\", expected a boolean");
}

// Payload text keeps an integer literal wider than 64 bits as its digits, so
// the integer readers refuse it by value and the float reader still reads it.
TEST(ArgReaderTest, PayloadIntegersWiderThanSixtyFourBitsKeepTheirDigits) {
  // "wide" is 2^64, one above the u64 maximum held in "max", and "low" is one below the i64
  // minimum, so these sit right at the edges.
  const Json args = parse_payload_text(
      R"({"wide":18446744073709551616,"low":-9223372036854775809,"max":18446744073709551615,"f":2.5,"e":1e2})");
  EXPECT_EQ(ArgReader<std::uint64_t>::read(args["wide"]).error(),
            "invalid value: integer `18446744073709551616`, expected u64");
  EXPECT_EQ(ArgReader<std::int64_t>::read(args["low"]).error(),
            "invalid value: integer `-9223372036854775809`, expected i64");
  EXPECT_EQ(ArgReader<std::string>::read(args["wide"]).error(),
            "invalid type: integer `18446744073709551616`, expected a string");
  // 2^64 is a power of two and so exact as a double, which lets the test compare for equality.
  EXPECT_EQ(ArgReader<double>::read(args["wide"]).value(), 18446744073709551616.0);
  EXPECT_EQ(ArgReader<std::uint64_t>::read(args["max"]).value(), 18446744073709551615u);
  EXPECT_EQ(ArgReader<double>::read(args["f"]).value(), 2.5);
  // An exponent makes the literal a floating-point number, so 1e2 is refused although its value is
  // 100.
  EXPECT_EQ(ArgReader<std::int32_t>::read(args["e"]).error(), "invalid type: floating point `100.0`, expected i32");
  // Malformed text throws instead of giving a Result: first an unclosed object, then a second
  // value after a complete one.
  EXPECT_THROW(parse_payload_text("{\"a\":1"), Json::exception);
  EXPECT_THROW(parse_payload_text("1 2"), Json::exception);
}

}  // namespace
}  // namespace vornw::framework
