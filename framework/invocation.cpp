/*
 * Carries a call's single answer to its sink from whichever copy of the responder speaks first.
 * Resolving, rejecting and the channel's destructor all compete for one atomic flag, so the sink
 * runs at most once, even with several threads answering. A default-made responder has no channel
 * and ignores answers.
 */
#include "framework/invocation.h"

#include <atomic>

namespace vornw::framework {

struct Responder::Channel {
  Sink sink;
  std::string dropped_text;
  std::atomic<bool> answered{false};

  // exchange returns the old value, so only the first taker gets true.
  bool take() { return !answered.exchange(true); }
  ~Channel() {
    if (take() && sink) sink(false, json_string(dropped_text));
  }
};

Responder::Responder(Sink sink, std::string dropped_text)
    : channel_(std::make_shared<Channel>()) {
  channel_->sink = std::move(sink);
  channel_->dropped_text = std::move(dropped_text);
}

void Responder::resolve(std::string json_text) const {
  if (channel_ && channel_->take() && channel_->sink) channel_->sink(true, std::move(json_text));
}

void Responder::reject(std::string_view error) const {
  if (channel_ && channel_->take() && channel_->sink) channel_->sink(false, json_string(error));
}

bool Responder::answered() const { return channel_ && channel_->answered.load(); }

std::string json_string(std::string_view text) {
  try {
    return Json(std::string(text)).dump();
  } catch (const std::exception&) {
    // Invalid UTF-8 in an error text: replace what cannot be written.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace vornw::framework
