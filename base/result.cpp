#include "base/result.h"

#include <cstring>
#include <string>

namespace vornw {

std::string sys_error_text(int err) {
  // strerrordesc_np gives the untranslated text, whatever locale the
  // process has set.
  if (const char* text = strerrordesc_np(err)) return text;
  return "Unknown error " + std::to_string(err);
}

}  // namespace vornw
