/*
 * Creates the shared delivery state, empty and with its counter at zero.
 */
#include "shell/game_delivery/game_delivery_state.h"

namespace vornw::shell {

std::shared_ptr<GameDeliveryState> game_delivery_state_new() { return std::make_shared<GameDeliveryState>(); }

}  // namespace vornw::shell
