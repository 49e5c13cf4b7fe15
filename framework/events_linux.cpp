// Events from the application to the pages that listen for them. A payload is
// written to JSON text once, when the event is sent; the text travels to the
// web process, which parses it as a JSON value for each listener.
#include <algorithm>

#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

using detail::WindowCore;

// An exception from dump becomes an error status, so a payload that cannot be written fails the
// emit instead of throwing through it.
Result<std::string> payload_text(const Json& payload) {
  try {
    return payload.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> payload_text(const JsonText& payload) {
  // The text reaches the page only as a parsed value; anything but one JSON
  // value is the emitter's mistake and is refused here.
  if (!Json::accept(payload.text)) return fail("invalid event payload: not one JSON value");
  return payload.text;
}

Status check_name(std::string_view event) {
  if (!valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
  return {};
}

// Checks run in a fixed order: event name, window, payload. The payload is turned into text last,
// so nothing is serialized for a bad name or a missing window.
template <class P>
Status emit_one(detail::AppCore& core, std::string_view label, std::string_view event, const P& payload) {
  if (auto named = check_name(event); !named) return named;
  auto w = core.find(label);
  if (!w || w->destroyed) return fail(fmt::format("window {} not found", label));
  auto text = payload_text(payload);
  if (!text) return fail(text.error());
  return core.emit_text(w, event, std::move(*text));
}

// Serializes once for all windows; they share the same text, and no window is looked up here.
template <class P>
Status emit_every(detail::AppCore& core, std::string_view event, const P& payload) {
  if (auto named = check_name(event); !named) return named;
  auto text = payload_text(payload);
  if (!text) return fail(text.error());
  return core.emit_text_all(event, std::move(*text));
}

// Looks at the window before the event name, unlike emit_one, so a closed window is reported as
// closed even when the name is bad too.
template <class P>
Status emit_window(detail::AppCore& core, const std::string& label, std::string_view event, const P& payload) {
  auto w = core.find(label);
  if (!w || w->destroyed) return fail(fmt::format("window {} is closed", label));
  if (auto named = check_name(event); !named) return named;
  auto text = payload_text(payload);
  if (!text) return fail(text.error());
  return core.emit_text(w, event, std::move(*text));
}

}  // namespace

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which a
  // plain char can hold. "main-1" passes; "main 1" fails on the space.
  return std::ranges::all_of(label, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

bool valid_event_name(std::string_view name) { return valid_label(name); }

namespace detail {

// Sends one message per window, however many listeners match: the message carries a list of
// (frame, generation, handler) triples. With two listeners for "saved" and one for "closed", a
// "saved" event goes out once with two triples.
void AppCore::deliver(WindowCore& w, const std::string& event, const std::string& payload) {
  if (w.destroyed) return;
  GVariantBuilder targets;
  g_variant_builder_init(&targets, G_VARIANT_TYPE("a(ttt)"));
  bool any = false;
  for (const auto& l : w.listeners) {
    if (l.event != event) continue;
    // The casts matter: g_variant_builder_add is variadic and reads exactly 64 bits for each "t".
    g_variant_builder_add(&targets, "(ttt)", static_cast<guint64>(l.frame_id), static_cast<guint64>(l.generation),
                          static_cast<guint64>(l.handler));
    any = true;
  }
  if (!any) {
    // An unused builder must be cleared by hand to free its memory; on the other path
    // g_variant_new consumes it.
    g_variant_builder_clear(&targets);
    return;
  }
  GVariant* params = g_variant_new("(sssa(ttt))", event.c_str(), w.label.c_str(), payload.c_str(), &targets);
  webkit_web_view_send_message_to_page(w.view, webkit_user_message_new("vornw-event", params), nullptr, nullptr,
                                       nullptr);
}

// Success means the event was queued, not that a page received it. The view is copied into a
// string because the caller's buffer may be gone when the task runs.
Status AppCore::emit_text(std::shared_ptr<WindowCore> target, std::string_view event, std::string text) {
  // Held weakly so a queued event does not keep a window alive; if the window is gone by then, the
  // event is dropped silently.
  std::weak_ptr<WindowCore> weak = target;
  post([self = shared_from_this(), weak, event = std::string(event), text = std::move(text)] {
    if (auto w = weak.lock()) self->deliver(*w, event, text);
  });
  return {};
}

Status AppCore::emit_text_all(std::string_view event, std::string text) {
  {
    std::lock_guard lock(windows_mutex);
    if (windows.empty()) return fail(fmt::format("no window to deliver {}", event));
  }
  // The windows are listed when the task runs, so one opened after the emit but before the task is
  // included.
  post([self = shared_from_this(), event = std::string(event), text = std::move(text)] {
    std::vector<std::shared_ptr<WindowCore>> all;
    {
      // The lock covers only the copying; the shared pointers keep each window alive while deliver
      // runs without the mutex.
      std::lock_guard lock(self->windows_mutex);
      for (auto& [l, w] : self->windows) all.push_back(w);
    }
    for (auto& w : all) self->deliver(*w, event, text);
  });
  return {};
}

}  // namespace detail

Status Window::emit(std::string_view event, const Json& payload) const {
  return emit_window(*core_, label_, event, payload);
}
Status Window::emit(std::string_view event, const JsonText& payload) const {
  return emit_window(*core_, label_, event, payload);
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  return emit_one(*core_, label, event, payload);
}
Status App::emit_to(std::string_view label, std::string_view event, const JsonText& payload) const {
  return emit_one(*core_, label, event, payload);
}

Status App::emit_all(std::string_view event, const Json& payload) const { return emit_every(*core_, event, payload); }
Status App::emit_all(std::string_view event, const JsonText& payload) const {
  return emit_every(*core_, event, payload);
}

// Falls back to all windows on any failure of emit_to, not just a missing window. A bad name or
// payload fails again in emit_all, and that second error is the one returned.
Status App::emit_to_or_all(std::string_view label, std::string_view event, const Json& payload) const {
  if (emit_to(label, event, payload)) return {};
  return emit_all(event, payload);
}
Status App::emit_to_or_all(std::string_view label, std::string_view event, const JsonText& payload) const {
  if (emit_to(label, event, payload)) return {};
  return emit_all(event, payload);
}

}  // namespace vornw::framework
