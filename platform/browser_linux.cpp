/*
 * Checks the scheme, then tries two openers in turn through one ProcessOptions, moving to the
 * second only if the first does not start.
 */
#include "platform/browser.h"

#include <string>

#include "base/utf.h"
#include "platform/process.h"

namespace vornw::platform {

Status open_in_system_browser(std::string_view address) {
  const std::string lower = ascii_lower(address.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return fail("not an http or https address");
  ProcessOptions opener;
  opener.program = "xdg-open";
  opener.args = {std::string(address)};
  opener.capture_output = false;
  if (start_process(opener)) return {};
  opener.program = "gio";
  opener.args = {"open", std::string(address)};
  auto started = start_process(opener);
  if (!started) return fail(started.error());
  return {};
}

}  // namespace vornw::platform
