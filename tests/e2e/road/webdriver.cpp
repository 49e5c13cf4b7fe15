/*
 * Drives a page by starting WebKitWebDriver as a child process and sending it WebDriver commands
 * as JSON over local HTTP. Requests after start-up pass through one helper that turns a failed
 * exchange into an exception, except the session's deletion at the end. A session must be opened
 * before the page can be searched, clicked or scripted, since its id is part of those paths.
 * Searches hand out element ids that clicks and typing take back, and commands act on whichever
 * frame is currently selected, so the frame helpers switch back before they return.
 */
#include "tests/e2e/road/webdriver.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "tests/e2e/road/road.h"

namespace vornw::road {
namespace {

using json = nlohmann::json;
// The key under which the WebDriver standard wraps an element reference in JSON. Search results
// are unwrapped with it, and frame switches wrap the id again.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// Returns only once the driver answers its status request, so that later calls find it listening.
// No session exists yet.
WebDriver::WebDriver(int inspector_port, const std::filesystem::path& output) {
  port_ = free_port();
  pid_ = spawn_program({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_),
                        "--target=127.0.0.1:" + std::to_string(inspector_port)},
                       {}, std::filesystem::current_path(), output);
  httplib::Client client("127.0.0.1", port_);
  // Up to 100 tries with 100 ms between them, so a driver that refuses connections is given up
  // after about 10 seconds.
  for (int i = 0; i < 100; ++i) {
    if (auto res = client.Get("/status"); res && res->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("WebKitWebDriver did not answer on its port");
}

// The session is deleted while the driver still runs, with a short read timeout and its result
// ignored. The driver is then ended and waited for, so that no zombie process stays behind.
WebDriver::~WebDriver() {
  if (!session_.empty()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(5, 0);
    client.Delete("/session/" + session_);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Sends one command and returns the "value" member of the reply, or null when there is none. No
// answer, a body that is not JSON and a status other than 200 each throw std::runtime_error, which
// callers catch to retry or to clean up.
json WebDriver::call(const std::string& method, const std::string& path, const json& body) {
  // Creating a session posts to "/session" without the trailing slash, so it is not counted;
  // commands within a session are.
  if (path.starts_with("/session/")) ++session_commands_;
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  httplib::Result res = method == "GET" ? client.Get(path)
                        : method == "DELETE"
                            ? client.Delete(path)
                            : client.Post(path, body.dump(), "application/json");
  if (!res) throw std::runtime_error("WebDriver " + method + " " + path + ": no answer");
  // Parsing without exceptions gives a discarded value for bad JSON, so the raw body can go into
  // the error message.
  json reply = json::parse(res->body, nullptr, false);
  if (reply.is_discarded()) throw std::runtime_error("WebDriver " + path + ": " + res->body);
  if (res->status != 200) throw std::runtime_error("WebDriver " + path + ": " + reply.dump());
  return reply.value("value", json());
}

void WebDriver::open_session(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const json capabilities = {{"capabilities", {{"alwaysMatch", json::object()}}}};
  for (;;) {
    try {
      json value = call("POST", "/session", capabilities);
      session_ = value.value("sessionId", "");
      if (!session_.empty()) return;
    } catch (const std::runtime_error& error) {
      // A refused session counts as not ready yet and is tried again; after the limit the driver's
      // own error reaches the caller.
      if (std::chrono::steady_clock::now() > end) throw;
    }
    std::this_thread::sleep_for(poll_interval_);
  }
}

json WebDriver::execute(const std::string& script) {
  return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", json::array()}});
}

std::optional<std::string> WebDriver::find(const std::string& css, const std::string& text,
                                           std::chrono::milliseconds limit) {
  if (auto found = find_any({{css, text}}, limit)) return found->second;
  return std::nullopt;
}

// Earlier targets win when several show at once. An element counts when it has an offsetParent and
// its text, or else its value, contains the wanted text; an empty text matches any such element.
std::optional<std::pair<std::size_t, std::string>> WebDriver::find_any(const std::vector<Target>& targets,
                                                                       std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The index of the first target that shows, with its element.
  const std::string script = "const [targets] = arguments;"
                             "for (let i = 0; i < targets.length; i++) {"
                             "  const [css, text] = targets[i];"
                             "  const element = [...document.querySelectorAll(css)].find((e) => e.offsetParent !== null && "
                             "    (e.innerText || e.value || '').includes(text));"
                             "  if (element) return [i, element];"
                             "}"
                             "return null;";
  json list = json::array();
  for (const auto& target : targets) list.push_back(json::array({target.css, target.text}));
  for (;;) {
    // The list is wrapped in one more array because the driver spreads "args" over the script's
    // arguments: [[["button", "OK"]]] arrives as a single argument holding one pair.
    json found = call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", json::array({list})}});
    if (found.is_array() && found.size() == 2 && found[0].is_number_unsigned() && found[1].is_object() &&
        found[1].contains(kElement))
      return std::pair{found[0].get<std::size_t>(), found[1][kElement].get<std::string>()};
    // The deadline is tested after the look, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(poll_interval_);
  }
}

// The waiting happens inside the page in one asynchronous command, so a target that shows only
// briefly is not lost between two polls. Returns the target's index, or nothing when the time runs
// out.
std::optional<std::size_t> WebDriver::wait_shown(const std::vector<Target>& targets,
                                                 std::chrono::milliseconds limit) {
  // A mutation observer looks at every change of the document; the answer
  // waits two animation frames (the change is then on the screen), or 200 ms
  // should the view draw no frames.
  const std::string script =
      "const [targets, limit] = arguments; const done = arguments[arguments.length - 1];"
      "const look = () => {"
      "  for (let i = 0; i < targets.length; i++) {"
      "    const [css, text] = targets[i];"
      "    if ([...document.querySelectorAll(css)].some((e) => e.offsetParent !== null && "
      "        (e.innerText || e.value || '').includes(text))) return i;"
      "  }"
      "  return -1;"
      "};"
      "let answered = false;"
      "const answer = (i) => { if (!answered) { answered = true; done(i); } };"
      "const painted = (i) => {"
      "  requestAnimationFrame(() => requestAnimationFrame(() => answer(i)));"
      "  setTimeout(() => answer(i), 200);"
      "};"
      "const now = look();"
      "if (now >= 0) { painted(now); return; }"
      "const observer = new MutationObserver(() => {"
      "  const i = look();"
      "  if (i >= 0) { observer.disconnect(); clearTimeout(timer); painted(i); }"
      "});"
      "observer.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});"
      "const timer = setTimeout(() => { observer.disconnect(); answer(-1); }, limit);";
  json list = json::array();
  for (const auto& target : targets) list.push_back(json::array({target.css, target.text}));
  // The page's wait must end before the script timeout, and that before the 60 second read timeout
  // in call(). A limit of 180 s is cut to 20000 ms, with a script timeout of 30000 ms.
  const auto ms = std::min<std::chrono::milliseconds::rep>(limit.count(), 20000);
  call("POST", "/session/" + session_ + "/timeouts", {{"script", ms + 10000}});
  const json found = call("POST", "/session/" + session_ + "/execute/async",
                          {{"script", script}, {"args", json::array({list, ms})}});
  // The script answers -1 when its own timer ran out.
  if (found.is_number_integer() && found.get<long>() >= 0) return found.get<std::size_t>();
  return std::nullopt;
}

void WebDriver::wait_painted() {
  const std::string script =
      "const done = arguments[arguments.length - 1]; let answered = false;"
      "const answer = () => { if (!answered) { answered = true; done(true); } };"
      "requestAnimationFrame(() => requestAnimationFrame(answer));"
      "setTimeout(answer, 200);";
  // The script timeout stays with the session, so it is set anew here rather than left at what
  // wait_shown() last chose.
  call("POST", "/session/" + session_ + "/timeouts", {{"script", 10000}});
  call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", json::array()}});
}

void WebDriver::click(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/click", json::object());
}

// The text is sent as keystrokes, which add to what the field already holds.
void WebDriver::type(const std::string& element, const std::string& text) {
  call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

std::string WebDriver::url() { return call("GET", "/session/" + session_ + "/url", {}).get<std::string>(); }

std::string WebDriver::page_text() {
  // A document that is still loading may have no body, which reads as empty text.
  json text = execute("return document.body ? document.body.innerText : '';");
  return text.is_string() ? text.get<std::string>() : std::string();
}

// Gives an empty string when the frame is not there or cannot be read. It looks once, without
// waiting.
std::string WebDriver::frame_text(const std::string& css) {
  const auto frame = find(css, "", std::chrono::milliseconds(0));
  if (!frame) return {};
  call("POST", "/session/" + session_ + "/frame", {{"id", {{kElement, *frame}}}});
  std::string text;
  // A failed read is swallowed so that the switch back to the parent frame below still happens.
  try {
    text = page_text();
  } catch (const std::runtime_error&) {
  }
  call("POST", "/session/" + session_ + "/frame/parent", json::object());
  return text;
}

// Enters the frames from the outermost inwards, each selector being looked up inside the frame
// entered before it. A missing frame or a failed command gives null, the same as a script that
// returns null.
json WebDriver::execute_in_frame(const std::vector<std::string>& frames, const std::string& script) {
  json result;
  try {
    bool entered = true;
    for (const auto& css : frames) {
      const auto frame = find(css, "", std::chrono::milliseconds(0));
      if (!frame) {
        entered = false;
        break;
      }
      call("POST", "/session/" + session_ + "/frame", {{"id", {{kElement, *frame}}}});
    }
    if (entered) result = execute(script);
  } catch (const std::runtime_error&) {
    result = json();
  }
  // A null id selects the top-level page from any depth, so this also undoes a path that was
  // entered only in part.
  call("POST", "/session/" + session_ + "/frame", {{"id", nullptr}});
  return result;
}

// Reads the text of the currently selected frame, at least once even with a limit of zero.
bool WebDriver::wait_for_text(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (page_text().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll_interval_);
  }
}

}  // namespace vornw::road
