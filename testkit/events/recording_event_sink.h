#pragma once
// An EventSink that keeps every event sent to it, in order, for a test to
// read; it can also refuse every event, as the framework does when no window
// takes it.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_set/events.h"

namespace vornw::testkit {

struct RecordedEvent {
  std::string name;
  shell::EventTarget target;
  std::string json_text;
  nlohmann::json payload;  // json_text read back
};

class RecordingEventSink final : public shell::EventSink {
 public:
  Status send(std::string_view event, shell::EventTarget target, std::string json_text) override {
    RecordedEvent recorded{std::string(event), target, json_text, nlohmann::json::parse(json_text)};
    std::function<void(const RecordedEvent&)> hook;
    {
      std::lock_guard guard(mutex_);
      if (refusal_) return fail(*refusal_);
      events_.push_back(recorded);
      hook = on_send_;
    }
    if (hook) hook(recorded);
    return {};
  }

  // Called with each event once it is kept, outside the sink's lock.
  void on_send(std::function<void(const RecordedEvent&)> hook) {
    std::lock_guard guard(mutex_);
    on_send_ = std::move(hook);
  }

  // From now on every event is refused with `text` (none: taken again).
  void refuse(std::optional<std::string> text) {
    std::lock_guard guard(mutex_);
    refusal_ = std::move(text);
  }

  // Forgets the events sent so far.
  void clear() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // The payloads of the events of that name, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : named(name)) out.push_back(e.payload);
    return out;
  }
  // The events of that name, in order.
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::optional<std::string> refusal_;
  std::function<void(const RecordedEvent&)> on_send_;
};

}  // namespace vornw::testkit
