#pragma once
// The download tasks that fill the install folder, as the install folder's
// commands see them. The delivery engine sits above this module: it registers
// its own ActiveDeliveryTasks with the application builder
// (`manage<ActiveDeliveryTasks>()`), so that a new install folder, or a switch
// back to the older client, stops the downloads into the old one. An
// application without one has no download to stop.
#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

class ActiveDeliveryTasks {
 public:
  virtual ~ActiveDeliveryTasks() = default;
  // Cancels the game's unfinished download tasks and gives their number.
  virtual Result<std::size_t> cancel(const framework::App& app, std::string_view game_id,
                                     std::string_view reason) = 0;
};

// Cancels the game's unfinished download tasks through the application's
// ActiveDeliveryTasks and gives their number (0 without one). Errors: those
// of the registered object.
Result<std::size_t> cancel_install_folder_downloads(const framework::App& app, std::string_view game_id,
                                                    std::string_view reason);

}  // namespace vornw::shell
