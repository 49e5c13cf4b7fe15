#pragma once
// The standard reason phrases of HTTP status codes: the one table every HTTP
// client of the programs uses for its error texts.
#include <string_view>

namespace vornw {

// The registered reason phrase of `code` ("Not Found" for 404), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(long code);

}  // namespace vornw
