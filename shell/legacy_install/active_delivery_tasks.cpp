/*
 * Forwards a cancel request to the ActiveDeliveryTasks held by the application, returning its
 * count or error unchanged.
 */
#include "shell/legacy_install/active_delivery_tasks.h"

#include "framework/app.h"

namespace vornw::shell {

Result<std::size_t> cancel_install_folder_downloads(const framework::App& app, std::string_view game_id,
                                                    std::string_view reason) {
  auto tasks = app.state<ActiveDeliveryTasks>();
  // Having nothing registered counts as success, not an error.
  if (!tasks) return std::size_t{0};
  return tasks->cancel(app, game_id, reason);
}

}  // namespace vornw::shell
