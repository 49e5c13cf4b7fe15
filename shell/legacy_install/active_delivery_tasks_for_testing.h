#pragma once
// A stand-in for the delivery engine's side of the install folder: answers
// each cancel with `answer` (none: nothing to cancel). Register it with
// `builder.manage<shell::ActiveDeliveryTasks>(tasks)`.
#include <cstddef>
#include <functional>
#include <string_view>

#include "shell/legacy_install/active_delivery_tasks.h"

namespace vornw::testing {

class ActiveDeliveryTasksDouble final : public shell::ActiveDeliveryTasks {
 public:
  std::function<Result<std::size_t>(std::string_view game_id, std::string_view reason)> answer;

  Result<std::size_t> cancel(const framework::App&, std::string_view game_id, std::string_view reason) override {
    if (!answer) return std::size_t{0};
    return answer(game_id, reason);
  }
};

}  // namespace vornw::testing
