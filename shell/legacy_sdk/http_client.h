#pragma once
// One HTTP exchange over libcurl for the account and login background code:
// never through a proxy from the environment, with the caller's time limits,
// redirects followed by the caller's rule, the body kept up to a bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vornw::shell {

// Which redirects an exchange follows (at most 10 in a row).
enum class RedirectRule {
  any_web_address,  // any http or https address
  // https on the request's own host only; a POST is sent again (307, 308)
  // only to its own origin, and becomes a GET without its body (301 to 303)
  // otherwise. Any other redirect fails the exchange.
  same_host_https,
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  std::string user_agent;  // empty: no User-Agent header
  RedirectRule redirects = RedirectRule::any_web_address;
};

struct HttpRequest {
  std::string url;                   // full text of an absolute address
  std::optional<std::string> body;   // present: POST with this body
  std::vector<std::string> headers;  // "Name: value"
  // Bodies above this size end the exchange (body_too_large set).
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  long status = 0;
  std::string final_url;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;  // the header's text, as sent
  std::string body;
  bool body_too_large = false;
  // A transport failure once the final response had begun (its body cut short).
  std::optional<std::string> read_error;
};

// One client for the exchanges of one call (each exchange on a handle of its own).
class HttpClient {
 public:
  // Error: libcurl's text when the handle cannot be made.
  static Result<HttpClient> build(HttpClientOptions options);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request. Error: libcurl's text for a transport failure (no
  // connection, a time-out) before the final response began, "refused a
  // redirect to another host or scheme" by the same_host_https rule; a later
  // failure comes back as read_error. A body over max_body, or a declared Content-Length over
  // it, is no error: the response comes back with body_too_large and the body
  // read so far.
  Result<HttpResponse> send(const HttpRequest& request);

#ifdef VORNW_TESTING
  // Maps a host and port to 127.0.0.1 for every exchange ("name:port:127.0.0.1").
  static void set_resolve_for_testing(std::vector<std::string> entries);
  // Trusts this CA file besides the system's roots.
  static void set_ca_file_for_testing(std::optional<std::string> path);
#endif

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vornw::shell
