#pragma once
// The page script of the main window (interaction guard and external-link
// hook), installed into every frame at document start.
#include <string_view>

namespace vornw::shell {

std::string_view main_window_page_script();

}  // namespace vornw::shell
