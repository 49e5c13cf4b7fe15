#pragma once
// The compact JSON form that the telemetry protocol puts on the wire, written
// here independently of any client: keys in byte order, no whitespace,
// quotation mark, reverse solidus and control characters escaped (short forms
// where JSON has them, else \u00xx in lower case), everything else as it is.
#include <nlohmann/json.hpp>
#include <string>

namespace vornw::testkit {

std::string canonical_json(const nlohmann::json& value);

}  // namespace vornw::testkit
