#pragma once
// The download tasks that fill the install folder, as the install folder's
// commands see them. The delivery engine sits above this module: it registers
// its own ActiveDeliveryTasks with the application builder
// (`manage<ActiveDeliveryTasks>()`), so that a new install folder, or a switch
// back to the older client, stops the downloads into the old one. An
// application without one has no download to stop.
#include <cstddef>
#include <functional>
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

// Stops the game's unfinished downloads into the install folder and gives
// their number: what the install folder's logic is handed by its commands.
using CancelInstallFolderDownloads =
    std::function<Result<std::size_t>(std::string_view game_id, std::string_view reason)>;

}  // namespace vornw::shell
