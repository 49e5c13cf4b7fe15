#pragma once
// The delivery engine's shared state (state object 1): the task map and the
// task-id counter behind one lock that turns broken after a failed holder.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/breakable_lock.h"
#include "shell/records/delivery_records.h"

namespace vornw::shell {

inline constexpr const char* kDeliveryStateBrokenText = "Delivery 状态锁已损坏。";

// One task: its snapshot and the cancel flag its worker watches.
struct DeliveryTaskEntry {
  DeliveryTask task;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

struct GameDeliveryData {
  std::map<std::string, DeliveryTaskEntry> tasks;  // by task id
  std::uint64_t task_counter = 0;
};

// with_data runs f(data) under the lock; a broken lock gives "Delivery 状态锁已损坏。".
class GameDeliveryState : public Guarded<GameDeliveryData> {
 public:
  GameDeliveryState() : Guarded(kDeliveryStateBrokenText) {}
};

// An empty state: no tasks, the counter at zero. Never fails.
std::shared_ptr<GameDeliveryState> game_delivery_state_new();

}  // namespace vornw::shell
