#pragma once
// An EventSink for tests: keeps every event sent (name, target, payload as
// JSON), in order; `refuse` makes each send fail with that text, as a
// framework without the addressed windows would.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_set/events.h"

namespace vornw::testing {

class RecordingEventSink final : public shell::EventSink {
 public:
  struct Sent {
    std::string name;
    shell::EventTarget target;
    nlohmann::json payload;
    std::string json_text;
  };

  Status send(std::string_view event, shell::EventTarget target, std::string json_text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(event), target, nlohmann::json::parse(json_text), json_text});
    if (refuse_) return fail(*refuse_);
    return {};
  }

  void refuse(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(text);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The payloads of the events of that name, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& s : sent_)
      if (s.name == name) out.push_back(s.payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::optional<std::string> refuse_;
};

}  // namespace vornw::testing
