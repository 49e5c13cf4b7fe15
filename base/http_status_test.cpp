/*
 * Checks the phrases of some known codes, and that codes without one, among them 0, -1 and 299,
 * give the placeholder text. The code is printed when a row fails.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace vornw {
namespace {

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  const struct {
    long code;
    std::string_view phrase;
  } cases[] = {
      {200, "OK"},          {206, "Partial Content"},  {404, "Not Found"},
      {416, "Range Not Satisfiable"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {299, "<unknown status code>"}, {0, "<unknown status code>"},   {-1, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace vornw
