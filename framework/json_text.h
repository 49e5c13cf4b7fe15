#pragma once
// JSON text that is already written, such as a record's written form with its
// fields in declaration order. The framework passes it on unchanged where a
// JSON value would be written with its keys sorted.
#include <string>

namespace vornw::framework {

struct JsonText {
  std::string text;
};

}  // namespace vornw::framework
