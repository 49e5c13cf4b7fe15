#pragma once
// The delivery engine's shared state (state object 1): the task map, the
// idempotency keys and the task-id counter behind one lock that turns broken
// after a failed holder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/breakable_lock.h"
#include "shell/records/delivery_records.h"

namespace vornw::shell {

inline constexpr const char* kDeliveryStateBrokenText = "Delivery 状态锁已损坏。";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One task: its snapshot, its folders, where its package comes from, the
// cancel flag its current run watches, whether the forced game update after
// the install is still owed, and the slot a worker holds while it runs, so
// that a new worker of the task waits until the previous one (and its curl)
// has ended.
struct DeliveryTaskEntry {
  DeliveryTask task;
  std::filesystem::path install_dir;
  std::filesystem::path download_dir;
  std::optional<std::string> source_policy;
  CancelFlag cancel_flag = new_cancel_flag();
  bool post_install_pending = false;
  std::shared_ptr<std::mutex> run_slot = std::make_shared<std::mutex>();
};

// A copy of one entry; the cancel flag is the same shared object.
using DeliveryTaskContext = DeliveryTaskEntry;

struct GameDeliveryData {
  std::unordered_map<std::string, DeliveryTaskEntry> tasks;         // by task id
  std::unordered_map<std::string, std::string> idempotency_keys;    // key → task id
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
