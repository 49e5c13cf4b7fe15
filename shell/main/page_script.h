#pragma once
// The page script of the main window (interaction guard and external-link
// hook), installed into every frame at document start.
#include <string>
#include <vector>

namespace vornw::shell {

// The script, its top-frame link bridge taking links only from frames whose
// origin matches one of `link_origins` ("vornw://localhost",
// "https://*.example.com").
std::string main_window_page_script(const std::vector<std::string>& link_origins);

}  // namespace vornw::shell
