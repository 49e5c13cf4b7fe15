// Navigation decisions and new-window requests of the web views.
#include <algorithm>

#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

using detail::WindowCore;

// The window's last real input, when the engine counts the navigation to
// `uri` as the user's; none otherwise.
UserInput input_for(const WindowCore& w, const std::string& uri) {
  if (w.action_by_user && w.action_uri == uri) return w.input;
  return {};
}

// Top-level navigations. The engine's navigation decisions do not tell a
// frame's navigation from the page's own, so the page's navigations are decided
// by their address: when the web view's address changes (a provisional load
// starts or is redirected) and, authoritatively, when the main frame's main
// resource answers, where a refusal stops the load before anything commits.
// Each navigation's address is decided once.
bool navigation_allowed(WindowCore& w, const std::string& uri) {
  if (w.last_navigation == uri) return w.last_allowed;
  bool allowed = guarded("the navigation handler", false, [&] {
    auto url = parse_url(uri);
    return url && w.settings.on_navigation(*url, input_for(w, uri));
  });
  w.last_navigation = uri;
  w.last_allowed = allowed;
  return allowed;
}

// Whether the top frame may show this page now without asking the handler:
// one the window itself loads, or an embedded page it reloads or returns to. Each permission
// serves one load.
bool own_load(WindowCore& w, const std::string& uri) {
  auto it = std::ranges::find(w.top_loads_allowed, uri);
  if (it == w.top_loads_allowed.end()) return false;
  w.top_loads_allowed.erase(it);
  return true;
}

void allow_top_load(WindowCore& w, std::string uri) {
  // A handful is enough: every permission is used by the load that follows it.
  if (w.top_loads_allowed.size() >= 8) w.top_loads_allowed.erase(w.top_loads_allowed.begin());
  w.top_loads_allowed.push_back(std::move(uri));
}

// The user's real input counts; what a page makes up (its `click()`, its
// dispatched events) never reaches the view as an event of the display, and
// an event sent to the window by another client carries `send_event`.
bool real_input(const GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS: return event->button.send_event == 0;
    case GDK_KEY_PRESS: return event->key.send_event == 0;
    default: return false;
  }
}

}  // namespace

void load_page(WindowCore& w, const std::string& uri) {
  allow_top_load(w, uri);
  webkit_web_view_load_uri(w.view, uri.c_str());
}

gboolean on_input_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (!real_input(event)) return FALSE;
  ++w->input.serial;
  w->input.at = std::chrono::steady_clock::now();
  return FALSE;
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (!w->settings.on_navigation) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return;
  // An embedded page is decided when it answers (it is the window's own or
  // refused); within one, the front end moves only itself.
  if (is_embedded_page(uri)) return;
  if (std::ranges::find(w->top_loads_allowed, std::string(uri)) != w->top_loads_allowed.end()) return;
  if (!navigation_allowed(*w, uri)) webkit_web_view_stop_loading(view);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!uri) return FALSE;
    bool allowed = true;
    if (own_load(*w, uri))
      allowed = true;
    else if (is_embedded_page(uri))
      allowed = false;
    else if (w->settings.on_navigation)
      allowed = navigation_allowed(*w, uri);
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const auto kind = webkit_navigation_action_get_navigation_type(action);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) return FALSE;
    // A new navigation to an address decided before is decided again.
    w->action_uri = uri;
    w->action_by_user = webkit_navigation_action_is_user_gesture(action);
    if (w->last_navigation == uri) w->last_navigation.clear();
    // A reload or a step in the history asks again for a page the top frame
    // showed: an embedded page is the top frame's, as no frame keeps one.
    if (is_embedded_page(uri) && (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD))
      allow_top_load(*w, uri);
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const UserInput input = webkit_navigation_action_is_user_gesture(action) ? w->input : UserInput{};
  webkit_policy_decision_ignore(decision);
  if (w->settings.on_new_window) guarded("the new-window handler", [&] { w->settings.on_new_window(uri, input); });
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  const UserInput input = webkit_navigation_action_is_user_gesture(action) ? w->input : UserInput{};
  if (w->settings.on_new_window)
    guarded("the new-window handler", [&] {
      w->settings.on_new_window(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), input);
    });
  return nullptr;
}

}  // namespace vornw::framework
