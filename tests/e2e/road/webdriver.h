#pragma once
// A small W3C WebDriver client for WebKitWebDriver (Debian's webkit2gtk-driver)
// attached to a running program's remote inspector: the driver is started
// here with `--target`, the session drives the program's own main view.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornw::road {

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free port, aimed at 127.0.0.1:`inspector_port`;
  // its output goes to `output`. Throws std::runtime_error.
  WebDriver(int inspector_port, const std::filesystem::path& output);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Opens a session once the program's inspector answers (retried up to
  // `limit`). Throws std::runtime_error with the driver's last answer.
  void open_session(std::chrono::milliseconds limit);

  // The page's script result (`script` is a function body; arguments none).
  nlohmann::json execute(const std::string& script);
  // The first element matching the CSS selector whose text contains `text`
  // (any when empty), waited for up to `limit`; its element reference.
  std::optional<std::string> find(const std::string& css, const std::string& text, std::chrono::milliseconds limit);
  // A selector and the text its element must contain (any when empty).
  struct Target {
    std::string css;
    std::string text;
  };
  // Waits up to `limit` for the first of `targets` that shows; its index in
  // `targets` and its element reference.
  std::optional<std::pair<std::size_t, std::string>> find_any(const std::vector<Target>& targets,
                                                              std::chrono::milliseconds limit);
  // Like find_any, but the page itself watches its document for the targets
  // and answers once the first of them shows and has been painted: a state
  // that shows only for a moment is still caught. Its index, or none after
  // `limit` (at most 20 s).
  std::optional<std::size_t> wait_shown(const std::vector<Target>& targets, std::chrono::milliseconds limit);
  // Answers once the page has drawn two more frames (what the document shows
  // now is then on the screen), or after 200 ms should the view draw none.
  void wait_painted();
  void click(const std::string& element);
  void type(const std::string& element, const std::string& text);
  // The page's address.
  std::string url();
  // The page's text (document.body.innerText).
  std::string page_text();
  // The text of the document in the first frame matching the CSS selector
  // (empty when none shows or its document is not there yet); the session
  // is back on the page afterwards.
  std::string frame_text(const std::string& css);
  // The script's result in the document of a nested frame: the first frame
  // matching the first CSS selector, inside it the first matching the second,
  // and so on; null when one of them is not there. The session is back on
  // the page afterwards.
  nlohmann::json execute_in_frame(const std::vector<std::string>& frames, const std::string& script);
  // Waits up to `limit` until the page's text contains `text`.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit);

  // The pause between two looks at the page while a step waits for it
  // (200 ms unless set; a benchmark, whose time every wait adds to, sets less).
  void set_poll_interval(std::chrono::milliseconds interval) { poll_interval_ = interval; }
  std::chrono::milliseconds poll_interval() const { return poll_interval_; }
  // How many commands this client has sent its session (each runs in the
  // page's process: scripts, element look-ups, clicks).
  std::size_t session_commands() const { return session_commands_; }

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string session_;
  std::chrono::milliseconds poll_interval_{200};
  std::size_t session_commands_ = 0;
};

}  // namespace vornw::road
