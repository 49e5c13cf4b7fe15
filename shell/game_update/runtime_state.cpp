#include "shell/game_update/runtime_state.h"
#include "shell/game_update/game_update_state.h"
