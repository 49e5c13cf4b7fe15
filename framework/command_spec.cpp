/*
 * Takes the arguments of a command out of its invocation and builds the error texts that reject
 * the call. JSON arguments go through lookup_json, which returns a pointer into the payload, so
 * the invocation must outlive the result. The application and the window are found through the
 * caller instead and need no payload.
 */
#include "framework/command_spec.h"

#include "base/json_depth.h"

namespace vornw::framework {

std::string_view mode_name(Command::Mode mode) {
  switch (mode) {
    case Command::Mode::async: return "async";
    case Command::Mode::blocking: return "blocking";
    case Command::Mode::plain: break;
  }
  return "plain";
}

namespace command {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<const Json*> lookup_json(const Invocation& inv, std::string_view key, bool required) {
  const Json* payload = inv.payload.json();
  if (!payload)
    return fail(invalid_args(
        key, inv.name,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv.name, key)));
  // A JSON payload that is not an object, such as an array, holds no keys: it passes this block
  // and counts as having the key absent.
  if (payload->is_object()) {
    auto it = payload->find(key);
    if (it != payload->end()) {
      if (json_nests_deeper_than(*it, kJsonDepthLimit))
        return fail(invalid_args(key, inv.name, "recursion limit exceeded"));
      return &*it;
    }
  }
  if (required)
    return fail(invalid_args(key, inv.name, fmt::format("command {} missing required key {}", inv.name, key)));
  // Success with a null pointer means an optional key was absent. A key present with JSON null
  // gives a non-null pointer, so callers must test for both.
  return static_cast<const Json*>(nullptr);
}

Result<App> take(const AppSpec&, const Invocation& inv) {
  auto app = App::from_caller(inv.caller);
  if (!app) return fail("application is not running");
  return *app;
}

Result<Window> take(const WindowSpec&, const Invocation& inv) {
  auto window = App::window_of(inv.caller);
  if (!window) return fail("current webview is not a WebviewWindow");
  return *window;
}

std::string body_failure(std::string_view command, std::string_view what) {
  return fmt::format("Command {} failed: {}", command, what);
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace command
}  // namespace vornw::framework
