#pragma once
// The game update's shared state (state object 3): each game's running update
// (its cancel flag and task data) behind one mutex. A holder's failure does
// not turn into an error text here.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vornw::shell {

struct GameUpdateEntry {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  nlohmann::json task_data;  // what the running update keeps about its task
};

class GameUpdateState {
 public:
  using Map = std::map<std::string, GameUpdateEntry>;  // by game id

  // Runs f(map) under the mutex and gives its value.
  template <class F>
  auto with_updates(F&& f) {
    std::lock_guard lock(mutex_);
    return f(updates_);
  }

 private:
  std::mutex mutex_;
  Map updates_;
};

}  // namespace vornw::shell
