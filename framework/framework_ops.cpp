// The framework's own operations as a dispatcher table.
#include "framework/framework_ops.h"

#include <cmath>

#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

using detail::AppCore;
using detail::WindowCore;

// The window an operation acts on: the one named by `label`, else the calling
// window. A `label` that is not a string is refused like any mistyped argument.
struct TargetWindowSpec {
  using value_type = Window;
};

// Resolves the target in two ways: a given label wins, even for a caller without a window;
// otherwise the caller's own window label is used. Each failure returns its own text, and the
// final lookup also covers a label whose window no longer exists.
Result<Window> take(const TargetWindowSpec&, const Invocation& inv) {
  auto app = App::from_caller(inv.caller);
  if (!app) return fail("application is not running");
  auto given = command::lookup_json(inv, "label", false);
  if (!given) return fail(given.error());
  std::string label = inv.caller.window_label;
  if (*given) {
    auto text = ArgReader<std::string>::read(**given);
    if (!text) return fail(command::invalid_args("label", inv.name, text.error()));
    label = std::move(*text);
  } else if (!inv.caller.has_window) {
    return fail("current webview is not a WebviewWindow");
  }
  auto window = app->get_window(label);
  if (!window) return fail(fmt::format("window {} not found", label));
  return *window;
}

// Lists the label as an optional string in the exported table, matching the optional lookup in
// take. Keep the two in step.
std::optional<ArgumentKey> argument_key(const TargetWindowSpec&) {
  return ArgumentKey{"label", std::string(ArgKind<std::string>::name), false};
}

constexpr TargetWindowSpec target{};

// The calling frame's listeners live on its window, on the main thread.
WindowCore* calling_window(const App& app, const Caller& caller) {
  // The result is a borrowed pointer: the shared pointer found here ends with this function, so
  // callers use it at once and do not store it. A missing or destroyed window gives null.
  auto core = AppCore::of(app);
  auto w = core->find(caller.window_label);
  return w && !w->destroyed ? w.get() : nullptr;
}

// A URL that does not parse yields the text "null", the same spelling browsers use for an opaque
// origin.
std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? parsed->origin() : std::string("null");
}

// An operation of the window, taking the target and its own arguments.
template <class... Specs, class F>
Command window_op(F op, Specs... specs) {
  // The target spec comes first, so each op receives its Window before its own arguments, and
  // label heads the operation's exported keys.
  return command::plain(std::move(op), target, std::move(specs)...);
}

// An operation whose body also gets the call's caller (the frame that made it).
template <class F, class... Specs>
Command with_caller(F body, Specs... specs) {
  // The keys are built from the operation's own specs alone; the app spec is added only to the
  // tuple used for the call.
  auto keys = command::argument_keys(specs...);
  return Command{Command::Mode::plain,
                 [body, specs = std::make_tuple(command::app, specs...)](Invocation&& inv) {
                   // Puts the caller in front of the bound values, so a body's parameters are the
                   // caller, the app, then the arguments in spec order: for event|listen that is
                   // caller, app, event, handler.
                   auto bound = [&](auto&&... args) { return body(inv.caller, std::forward<decltype(args)>(args)...); };
                   command::run_body(bound, specs, inv, "");
                 },
                 std::move(keys)};
}

// An operation that resolves its call before it acts.
template <class F>
Command answer_first(F act) {
  // A target that cannot be resolved is still rejected. Once it is found, the page gets null
  // before act runs, so the outcome of act can no longer reach the page.
  return Command{Command::Mode::plain,
                 [act](Invocation&& inv) {
                   auto w = take(target, inv);
                   if (!w) return inv.responder.reject(w.error());
                   inv.responder.resolve("null");
                   act(*w);
                 },
                 command::argument_keys(target)};
}

Dispatcher build_table() {
  Dispatcher d;
  d.add("event|listen", with_caller(
                            [](const Caller& caller, App app, std::string event, std::uint64_t handler) -> Result<Json> {
                              if (!valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
                              WindowCore* w = calling_window(app, caller);
                              if (!w) return fail("current webview is not a WebviewWindow");
                              // No check for duplicates: listening twice with the same handler
                              // stores two entries, and deliver then names that handler twice. The
                              // generation is stored so that deliver can send it with the frame.
                              w->listeners.push_back(
                                  {caller.frame_id, caller.document_generation, event, handler, origin_of(caller.frame_url)});
                              // The page hears the close request that came before it listened.
                              if (event == detail::kCloseRequestedEvent && w->close_held) {
                                // The listener is already stored at this point, so deliver finds
                                // it. The flag is cleared first, so a later listen does not replay
                                // the same request.
                                w->close_held = false;
                                AppCore::of(app)->deliver(*w, event, detail::close_request_payload(*w));
                              }
                              // Returns the handler number as the id that event|unlisten expects.
                              return Json(handler);
                            },
                            command::required<std::string>("event"), command::required<std::uint64_t>("handler")));
  // Succeeds even when the window is gone or nothing matches, so a page may call it more than
  // once.
  d.add("event|unlisten", with_caller(
                              [](const Caller& caller, App app, std::string event, std::uint64_t id) -> Status {
                                if (WindowCore* w = calling_window(app, caller))
                                  std::erase_if(w->listeners, [&](const detail::Listener& l) {
                                    // Frame, handler and event must all match, so one frame cannot
                                    // remove another's listener. Duplicate entries go together in
                                    // a single call.
                                    return l.frame_id == caller.frame_id && l.handler == id && l.event == event;
                                  });
                                return {};
                              },
                              command::required<std::string>("event"), command::required<std::uint64_t>("id")));

  d.add("window|show", window_op([](Window w) { return w.show(); }));
  d.add("window|hide", window_op([](Window w) { return w.hide(); }));
  d.add("window|minimize", window_op([](Window w) { return w.minimize(); }));
  d.add("window|unminimize", window_op([](Window w) { return w.unminimize(); }));
  d.add("window|maximize", window_op([](Window w) { return w.maximize(); }));
  d.add("window|unmaximize", window_op([](Window w) { return w.unmaximize(); }));
  d.add("window|set_focus", window_op([](Window w) { return w.set_focus(); }));
  d.add("window|center", window_op([](Window w) { return w.center(); }));
  // Closing answers first: the page may be gone once the window is.
  d.add("window|close", answer_first([](const Window& w) { (void)w.close(); }));
  // Answers first for the same reason as window|close; the status is discarded because the call
  // has already been resolved.
  d.add("window|destroy", answer_first([](const Window& w) { (void)w.destroy(); }));
  d.add("window|start_dragging", window_op([](Window w) { return w.start_dragging(); }));
  d.add("window|set_always_on_top", window_op([](Window w, bool on) { return w.set_always_on_top(on); },
                                              command::required<bool>("value")));
  d.add("window|set_resizable",
        window_op([](Window w, bool on) { return w.set_resizable(on); }, command::required<bool>("value")));
  d.add("window|set_maximizable",
        window_op([](Window w, bool on) { return w.set_maximizable(on); }, command::required<bool>("value")));
  d.add("window|set_size", window_op([](Window w, double width, double height) { return w.set_size(width, height); },
                                     command::required<double>("width"), command::required<double>("height")));
  d.add("window|set_min_size",
        window_op([](Window w, double width, double height) { return w.set_min_size(std::make_pair(width, height)); },
                  command::required<double>("width"), command::required<double>("height")));
  d.add("window|set_position",
        window_op(
            [](Window w, double x, double y) {
              // Pages may send fractions, while the window takes whole numbers. std::lround goes
              // to the nearest, halves away from zero: 10.6 becomes 11 and -2.5 becomes -3, where
              // a bare cast would give 10 and -2.
              return w.set_position(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
            },
            command::required<double>("x"), command::required<double>("y")));
  // The pair holds width first and height second. An 800 by 600 window answers {"height": 600,
  // "width": 800}.
  d.add("window|inner_size", window_op([](Window w) -> Result<Json> {
          auto size = w.inner_size();
          if (!size) return fail(size.error());
          return Json{{"height", size->second}, {"width", size->first}};
        }));
  d.add("window|is_minimized", window_op([](Window w) -> Result<Json> {
          auto v = w.is_minimized();
          if (!v) return fail(v.error());
          return Json(*v);
        }));
  d.add("window|is_visible", window_op([](Window w) -> Result<Json> {
          auto v = w.is_visible();
          if (!v) return fail(v.error());
          return Json(*v);
        }));
  // Built on the app rather than a target window, so it takes no label and works for a caller
  // without a window. With no windows open it answers an empty array, not null.
  d.add("window|list", command::plain(
                           [](App app) -> Result<Json> {
                             Json labels = Json::array();
                             for (const auto& win : app.windows()) labels.push_back(win.label());
                             return labels;
                           },
                           command::app));
  return d;
}

}  // namespace

const Dispatcher& framework_dispatcher() {
  // Built on the first call and kept until the program ends; C++ makes this initialization happen
  // once even when threads race to it. The reference therefore stays valid for callers to hold.
  static const Dispatcher table = build_table();
  return table;
}

std::vector<CommandSpec> framework_operations() { return framework_dispatcher().specs(); }

// The match is exact and case-sensitive: "window|show" is true, "window|Show" and "show" are
// false.
bool is_framework_operation(std::string_view name) { return framework_dispatcher().contains(name); }

}  // namespace vornw::framework
