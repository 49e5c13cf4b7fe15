// A page's call: from the web-process extension's message through the
// permission check to the framework's operations or the application's handler.
#include "framework/app_core_linux.h"
#include "framework/dispatch.h"
#include "framework/payload_text.h"

namespace vornw::framework {

namespace {

using detail::AppCore;
using detail::WindowCore;

void send_reply(WebKitUserMessage* message, bool ok, const std::string& text) {
  WebKitUserMessage* reply = webkit_user_message_new("vornw-reply", g_variant_new("(bs)", ok, text.c_str()));
  webkit_user_message_send_reply(message, reply);
}

gboolean on_user_message_or_throw(WebKitUserMessage* message, WindowCore* w) {
  auto core = w->app.lock();
  if (!core) return FALSE;
  std::string name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (name == "vornw-invoke") {
    core->handle_invoke(*w, message);
    return TRUE;
  }
  if (name == "vornw-frame-reset" && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 frame = 0;
    g_variant_get(params, "(t)", &frame);
    std::erase_if(w->listeners, [&](const detail::Listener& l) { return l.frame_id == frame; });
    return TRUE;
  }
  if (name == "vornw-page") {
    send_reply(message, true, w->label);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// A call whose handling threw is answered by its channel (dropped) or not at
// all when it never got one.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  return guarded("a page's message", FALSE,
                 [&] { return on_user_message_or_throw(message, static_cast<WindowCore*>(data)); });
}

namespace detail {

void AppCore::handle_invoke(WindowCore& w, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssbsbtbbt)"))) {
    send_reply(message, false, json_string("invalid call"));
    return;
  }
  const char* cmd = nullptr;
  const char* payload_text = nullptr;
  const char* frame_uri = nullptr;
  gboolean bytes = FALSE, main_frame = FALSE, own_document = FALSE, local_ancestry = FALSE;
  guint64 frame_id = 0, generation = 0;
  // `own_document`: the extension found the calling host function in the
  // document it was installed in, called by that document. A function kept
  // past its document, or lent to another one, speaks for nobody.
  // `local_ancestry`: every ancestor of the calling frame shows an embedded
  // page (a top frame has none).
  // `generation`: which of the frame's documents made the call.
  g_variant_get(params, "(&s&sb&sbtbbt)", &cmd, &payload_text, &bytes, &frame_uri, &main_frame, &frame_id,
                &own_document, &local_ancestry, &generation);
  std::string name = cmd;

  g_object_ref(message);
  std::weak_ptr<AppCore> weak = shared_from_this();
  Responder::Sink sink = [weak, message](bool ok, std::string text) {
    auto core = weak.lock();
    if (!core) return;
    if (core->on_main()) {
      send_reply(message, ok, text);
      g_object_unref(message);
      return;
    }
    core->post([message, ok, text = std::move(text)] {
      send_reply(message, ok, text);
      g_object_unref(message);
    });
  };
  Responder responder(std::move(sink), fmt::format("Command {} was dropped without an answer", name));

  Caller caller;
  caller.window_label = w.label;
  caller.frame_url = frame_uri;
  caller.main_frame = main_frame;
  caller.frame_id = frame_id;
  caller.document_generation = generation;
  caller.app_core = shared_from_this();
  caller.has_window = true;
  caller.input = w.input;

  // An embedded page is shown only as a window's top document: one in a
  // frame (whoever framed it) holds none of the embedded pages' grants.
  const bool framed_away = (!main_frame || !local_ancestry) && is_embedded_page(caller.frame_url);
  if (!own_document || framed_away || acl.check(w.label, caller.frame_url, name) != AccessDecision::allowed) {
    responder.reject(AccessControl::refusal_text(name));
    return;
  }

  Payload payload;
  try {
    Json parsed = parse_payload_text(payload_text);
    if (bytes) {
      std::vector<std::uint8_t> raw;
      for (const auto& b : parsed) raw.push_back(static_cast<std::uint8_t>(b.get<int>()));
      payload.value = std::move(raw);
    } else {
      payload.value = std::move(parsed);
    }
  } catch (const std::exception&) {
    responder.reject(fmt::format("invalid payload for command {}", name));
    return;
  }

  Invocation inv{name, std::move(payload), std::move(caller), responder};
  if (name.starts_with("window|") || name.starts_with("event|")) {
    if (!framework_dispatcher().invoke(std::move(inv))) responder.reject(fmt::format("Command {} not found", name));
    return;
  }

  bool handled = false;
  Responder keep = responder;  // the call stays answerable while the handler runs
  try {
    if (invoke) handled = invoke(std::move(inv));
  } catch (...) {
    keep.reject(command::body_failure(name, command::exception_text(std::current_exception())));
    return;
  }
  if (!handled) keep.reject(fmt::format("Command {} not found", name));
}

}  // namespace detail

}  // namespace vornw::framework
