// The web-process side of the host: installs window.__VORNW_HOST__ into every
// frame, carries each call to the host with the address of the document the
// frame shows, as the engine knows it, and hands events from the host to the
// frames that registered for them. Payloads are parsed as JSON values here,
// never spliced into script.
//
// A host function belongs to the document it was installed in. Each new
// document of a frame (each window-object-cleared) starts a new generation of
// the frame; a call through a function of an older generation (kept by
// another document after its frame navigated), or made by a document other
// than the function's own, is marked as not its document's own, and the host
// refuses it.
//
// Each call also says whether every ancestor of the calling frame shows a
// document of the embedded pages' origin (true for a top frame). The host
// gives the embedded pages' grants to a top frame's embedded document only,
// and no frame keeps an embedded document, whoever its parent: it is stopped
// and emptied before its scripts run, without a host object.
#include <sys/stat.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

// The page-side host object. Runs once per frame before the page's scripts;
// gets the native `post` and `label` functions and returns the frame's event
// dispatcher. Listener handlers stay in this closure, out of the page's reach,
// and what it calls later is taken now, before the page runs: no global or
// prototype that the page could replace is looked up again.
constexpr const char* kBootstrap = R"JS(
(function (post, labelOf) {
  'use strict';
  const handlers = Object.create(null);
  let next = 0;
  const stringify = JSON.stringify;
  const toText = String;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const apply = Reflect.apply;
  const Bytes = Uint8Array;
  const later = setTimeout;
  const getter = (proto, key) => Object.getOwnPropertyDescriptor(proto, key).get;
  const bufferLength = getter(ArrayBuffer.prototype, 'byteLength');
  const typed = Object.getPrototypeOf(Uint8Array.prototype);
  const views = [
    [getter(typed, 'buffer'), getter(typed, 'byteOffset'), getter(typed, 'byteLength')],
    [getter(DataView.prototype, 'buffer'), getter(DataView.prototype, 'byteOffset'),
     getter(DataView.prototype, 'byteLength')],
  ];
  // The bytes of an ArrayBuffer or of a view of one as a JSON array text;
  // undefined for any other value. The getters check what they read.
  const bytesText = (value) => {
    let bytes;
    try {
      bytes = new Bytes(value, 0, apply(bufferLength, value, []));
    } catch (e) {
      for (let k = 0; k < 2 && !bytes; k++) {
        const view = views[k];
        try {
          bytes = new Bytes(apply(view[0], value, []), apply(view[1], value, []), apply(view[2], value, []));
        } catch (e2) {}
      }
    }
    if (!bytes) return undefined;
    const n = apply(views[0][2], bytes, []);
    let text = '[';
    for (let i = 0; i < n; i++) text += (i ? ',' : '') + bytes[i];
    return text + ']';
  };
  const invoke = (name, args) => new PromiseOf((resolve, reject) => {
    let bytes = false;
    let text;
    try {
      text = args !== null && typeof args === 'object' ? bytesText(args) : undefined;
      if (text !== undefined) bytes = true;
      else text = stringify(args === undefined ? {} : args);
    } catch (e) {
      reject(toText(e));
      return;
    }
    post(toText(name), text === undefined ? '{}' : text, bytes, resolve, reject);
  });
  const host = Object.freeze({
    invoke,
    listen(event, handler) {
      const id = ++next;
      const name = toText(event);
      handlers[id] = { __proto__: null, event: name, fn: handler };
      return apply(then, invoke('event|listen', { event: name, handler: id }), [
        () => id,
        (e) => { delete handlers[id]; throw e; }]);
    },
    unlisten(event, id) {
      delete handlers[id];
      return invoke('event|unlisten', { event: toText(event), id });
    },
    get windowLabel() { return labelOf(); },
  });
  Object.defineProperty(window, '__VORNW_HOST__', {
    value: host, writable: false, configurable: false, enumerable: false });
  return function dispatch(event, label, payload, id) {
    const h = handlers[id];
    if (!h || h.event !== event) return;
    try {
      h.fn({ event, windowLabel: label, payload, id });
    } catch (e) {
      later(() => { throw e; });
    }
  };
})
)JS";

struct FrameEntry {
  WebKitFrame* frame = nullptr;      // weak
  JSCValue* dispatch = nullptr;      // owned
  guint64 page_id = 0;
  guint64 generation = 0;            // counts the frame's documents
};

struct PageEntry {
  std::string label;
};

WebKitWebExtension* g_extension = nullptr;
// A script world of the extension's own: what the page changes in its
// window (`parent`, `location`, prototypes) is not seen here.
WebKitScriptWorld* g_own_world = nullptr;

constexpr const char* kLocalPrefix = "vornw://localhost/";
std::map<guint64, FrameEntry> g_frames;
std::map<guint64, PageEntry> g_pages;

struct CallTarget {
  guint64 page_id;
  guint64 frame_id;
  guint64 generation;  // the document the function was installed in
};

struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(Pending* p, bool ok, const char* json_text) {
  JSCValue* fn = ok ? p->resolve : p->reject;
  JSCContext* ctx = jsc_value_get_context(fn);
  JSCValue* value = jsc_value_new_from_json(ctx, json_text);
  if (!value) value = jsc_value_new_undefined(ctx);
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(value);
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  delete p;
}

// Rejects with a plain text (not JSON).
void settle_text(Pending* p, const std::string& text) {
  JSCContext* ctx = jsc_value_get_context(p->reject);
  JSCValue* value = jsc_value_new_string(ctx, text.c_str());
  JSCValue* r = jsc_value_function_call(p->reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(value);
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  delete p;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    std::string text = std::string("host did not answer: ") + (error ? error->message : "unknown");
    if (error) g_error_free(error);
    settle_text(pending, text);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    settle_text(pending, "invalid answer");
  } else {
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(params, "(b&s)", &ok, &text);
    settle(pending, ok, text);
  }
  g_object_unref(reply);
}

// The address of the document the frame shows: its window's location, which
// the page cannot redefine (the window's `location` and the location's `href`
// are unforgeable). The frame's own URI is not used: while a load is pending,
// and after a refused one, it names that load's address instead.
std::string shown_document_uri(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  if (!ctx) return {};
  std::string uri;
  JSCValue* global = jsc_context_get_global_object(ctx);
  JSCValue* location = jsc_value_object_get_property(global, "location");
  if (location && jsc_value_is_object(location)) {
    JSCValue* href = jsc_value_object_get_property(location, "href");
    if (href && jsc_value_is_string(href)) {
      char* text = jsc_value_to_string(href);
      if (text) uri = text;
      g_free(text);
    }
    if (href) g_object_unref(href);
  }
  if (location) g_object_unref(location);
  g_object_unref(global);
  g_object_unref(ctx);
  return uri;
}

// Whether every ancestor of the frame shows an embedded document, read in the
// extension's own world: a parent of another origin cannot be read at all.
bool ancestors_local(WebKitFrame* frame) {
  if (webkit_frame_is_main_frame(frame)) return true;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_own_world);
  if (!ctx) return false;
  std::string script = R"JS((function (prefix) {
    try {
      let w = window;
      while (w !== w.parent) {
        w = w.parent;
        const href = w.location.href;
        if (typeof href !== 'string' || !href.startsWith(prefix)) return false;
      }
      return true;
    } catch (e) {
      return false;
    }
  }))JS";
  bool local = false;
  JSCValue* check = jsc_context_evaluate(ctx, script.c_str(), -1);
  if (check && jsc_value_is_function(check)) {
    JSCValue* r = jsc_value_function_call(check, G_TYPE_STRING, kLocalPrefix, G_TYPE_NONE);
    local = r && jsc_value_is_boolean(r) && jsc_value_to_boolean(r);
    if (r) g_object_unref(r);
  }
  if (check) g_object_unref(check);
  g_object_unref(ctx);
  return local;
}

// An embedded document in a frame: its load is stopped and the frame sent to
// an empty page before any of its scripts runs. The embedded pages are shown
// only as a window's top document; they frame none of their own.
bool refuse_framing(WebKitFrame* frame) {
  if (webkit_frame_is_main_frame(frame)) return false;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !g_str_has_prefix(uri, "vornw:")) return false;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_own_world);
  if (!ctx) return true;
  JSCValue* r = jsc_context_evaluate(ctx, "window.stop(); location.replace('about:blank');", -1);
  if (r) g_object_unref(r);
  g_object_unref(ctx);
  return true;
}

// Whether a call through a function of `target` comes from the document the
// function was installed in: the frame still shows that document.
bool own_document_call(const CallTarget& target, const FrameEntry& entry) {
  return entry.generation == target.generation;
}

void native_post(const char* name, const char* payload, gboolean bytes, JSCValue* resolve, JSCValue* reject,
                 gpointer data) {
  auto* target = static_cast<CallTarget*>(data);
  auto pending = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  auto frame = g_frames.find(target->frame_id);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, target->page_id);
  if (!page) {
    settle_text(pending, "frame is gone");
    return;
  }
  const bool alive = frame != g_frames.end() && frame->second.frame;
  const bool own = alive && own_document_call(*target, frame->second);
  // A call that is not its document's own names no document: the host refuses it.
  const std::string uri = own ? shown_document_uri(frame->second.frame) : std::string();
  const bool main_frame = alive && webkit_frame_is_main_frame(frame->second.frame);
  const bool local_ancestry = own && ancestors_local(frame->second.frame);
  GVariant* params = g_variant_new("(ssbsbtbbt)", name ? name : "", payload ? payload : "{}", bytes, uri.c_str(),
                                   main_frame, target->frame_id, own, local_ancestry, target->generation);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("vornw-invoke", params), nullptr, on_reply,
                                       pending);
}

char* native_label(gpointer data) {
  auto* target = static_cast<CallTarget*>(data);
  auto page = g_pages.find(target->page_id);
  return g_strdup(page == g_pages.end() ? "" : page->second.label.c_str());
}

void forget_frame(gpointer data, GObject* gone) {
  auto id = static_cast<guint64>(reinterpret_cast<std::uintptr_t>(data));
  auto it = g_frames.find(id);
  if (it == g_frames.end() || it->second.frame != reinterpret_cast<WebKitFrame*>(gone)) return;
  if (it->second.dispatch) g_object_unref(it->second.dispatch);
  g_frames.erase(it);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  guint64 frame_id = webkit_frame_get_id(frame);
  guint64 page_id = webkit_web_page_get_id(page);
  if (refuse_framing(frame)) {
    // The frame's listeners of an earlier document go; the refused one gets no host object.
    if (auto it = g_frames.find(frame_id); it != g_frames.end()) {
      if (it->second.dispatch) g_object_unref(it->second.dispatch);
      it->second.dispatch = nullptr;
      ++it->second.generation;
    }
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new("vornw-frame-reset", g_variant_new("(t)", frame_id)), nullptr, nullptr, nullptr);
    return;
  }
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);

  // A frame's initial empty document gives its window object to a document of
  // the same origin that replaces it; the host object installed there stays
  // and serves the new document (it reads the address at each call).
  JSCValue* global = jsc_context_get_global_object(ctx);
  const bool window_kept = jsc_value_object_has_property(global, "__VORNW_HOST__");
  g_object_unref(global);
  if (window_kept && g_frames.contains(frame_id)) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new("vornw-frame-reset", g_variant_new("(t)", frame_id)), nullptr, nullptr, nullptr);
    g_object_unref(ctx);
    return;
  }

  auto [it, fresh] = g_frames.try_emplace(frame_id);
  if (fresh) g_object_weak_ref(G_OBJECT(frame), forget_frame, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(frame_id)));
  if (it->second.dispatch) g_object_unref(it->second.dispatch);
  const guint64 generation = it->second.generation + 1;
  it->second = FrameEntry{frame, nullptr, page_id, generation};

  // The new document registered nothing yet: the host forgets the old one's listeners.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("vornw-frame-reset", g_variant_new("(t)", frame_id)),
                                       nullptr, nullptr, nullptr);

  auto* post_target = new CallTarget{page_id, frame_id, generation};
  JSCValue* post = jsc_value_new_function(ctx, "post", G_CALLBACK(native_post), post_target,
                                          [](gpointer p) { delete static_cast<CallTarget*>(p); }, G_TYPE_NONE, 5,
                                          G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN, JSC_TYPE_VALUE,
                                          JSC_TYPE_VALUE);
  auto* label_target = new CallTarget{page_id, frame_id, generation};
  JSCValue* label = jsc_value_new_function(ctx, "label", G_CALLBACK(native_label), label_target,
                                           [](gpointer p) { delete static_cast<CallTarget*>(p); }, G_TYPE_STRING, 0);
  JSCValue* factory = jsc_context_evaluate_with_source_uri(ctx, kBootstrap, -1, "vornw://host/bootstrap.js", 1);
  if (factory && jsc_value_is_function(factory)) {
    JSCValue* dispatch = jsc_value_function_call(factory, JSC_TYPE_VALUE, post, JSC_TYPE_VALUE, label, G_TYPE_NONE);
    if (dispatch && jsc_value_is_function(dispatch))
      it->second.dispatch = dispatch;
    else if (dispatch)
      g_object_unref(dispatch);
  }
  if (factory) g_object_unref(factory);
  g_object_unref(post);
  g_object_unref(label);
  g_object_unref(ctx);
}

void deliver_event(GVariant* params) {
  const char* event = nullptr;
  const char* label = nullptr;
  const char* payload = nullptr;
  GVariantIter* targets = nullptr;
  g_variant_get(params, "(&s&s&sa(ttt))", &event, &label, &payload, &targets);
  guint64 frame_id = 0, generation = 0, handler = 0;
  while (g_variant_iter_next(targets, "(ttt)", &frame_id, &generation, &handler)) {
    auto it = g_frames.find(frame_id);
    // A listener of an earlier document of the frame: the document that shows
    // now never registered it and gets nothing.
    if (it == g_frames.end() || !it->second.dispatch || it->second.generation != generation) continue;
    JSCContext* ctx = jsc_value_get_context(it->second.dispatch);
    JSCValue* value = jsc_value_new_from_json(ctx, payload);
    if (!value) value = jsc_value_new_null(ctx);
    JSCValue* r = jsc_value_function_call(it->second.dispatch, G_TYPE_STRING, event, G_TYPE_STRING, label,
                                          JSC_TYPE_VALUE, value, G_TYPE_DOUBLE, static_cast<double>(handler),
                                          G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(value);
  }
  g_variant_iter_free(targets);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, "vornw-event") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sssa(ttt))"))) {
    deliver_event(params);
    return TRUE;
  }
  if (g_strcmp0(name, "vornw-label") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    g_pages[webkit_web_page_get_id(page)].label = label;
    return TRUE;
  }
  return FALSE;
}

void on_label_reply(GObject* source, GAsyncResult* result, gpointer) {
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  if (!reply) return;
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = FALSE;
    const char* label = nullptr;
    g_variant_get(params, "(b&s)", &ok, &label);
    if (ok) g_pages[webkit_web_page_get_id(page)].label = label;
  }
  g_object_unref(reply);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_pages[webkit_web_page_get_id(page)];
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("vornw-page", nullptr), nullptr, on_label_reply,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_own_world = webkit_script_world_new();
  // What the web process writes (caches, storage) is its owner's alone.
  ::umask(077);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
