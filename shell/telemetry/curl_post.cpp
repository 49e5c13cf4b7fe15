/*
 * Posts JSON to the telemetry service by running the curl program, and judges the service's reply.
 * post_json_with_curl looks for an executable, tries whether it starts, then runs it with the body
 * and token handed over on standard input. The text it returns is what parse_server_response takes
 * to decide whether the service accepted the post. An atomic flag, changed through
 * set_telemetry_leaving, both refuses new posts and ends the one that is running.
 */
#include "shell/telemetry/curl_post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "base/utf.h"
#include "platform/process.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/records/json_text.h"

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

#ifdef VORNW_TESTING
TestSeam<std::vector<fs::path>> curl_folders_seam;
TestSeam<std::pair<std::string, std::string>> curl_time_limits_seam;
#endif
std::atomic<bool> leaving{false};
// A reply or error text beyond this is not kept.
constexpr std::size_t kReplyCaptureLimit = 16u << 20;

bool is_program(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts. The file type is tested as well because a
  // folder that may be entered also passes X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The absolute folders of PATH, read once: the environment the program
// started with.
const std::vector<fs::path>& path_folders() {
  static const std::vector<fs::path> folders = [] {
    std::vector<fs::path> out;
    const std::string path = env_value("PATH").value_or("");
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries are dropped, as they would depend on the current folder:
      // "/usr/bin::bin:/opt" gives /usr/bin and /opt.
      if (!dir.empty() && dir.front() == '/') out.emplace_back(std::string(dir));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }();
  return folders;
}

std::vector<fs::path> curl_folders() {
#ifdef VORNW_TESTING
  if (auto folders = curl_folders_seam.get()) return *folders;
#endif
  std::vector<fs::path> folders;
  // The order matters, since find_curl takes the first match: the program's own folder, the two
  // system folders, then PATH. A program folder that cannot be found is merely left out.
  if (auto dir = program_dir()) folders.push_back(*dir);
  folders.emplace_back("/usr/bin");
  folders.emplace_back("/bin");
  const std::vector<fs::path>& path = path_folders();
  folders.insert(folders.end(), path.begin(), path.end());
  return folders;
}

std::pair<std::string, std::string> time_limits() {
#ifdef VORNW_TESTING
  if (auto limits = curl_time_limits_seam.get()) return *limits;
#endif
  // Seconds allowed for connecting and for the whole transfer, as texts because they become
  // arguments of curl.
  return {"2", "5"};
}

// A quoted value of curl's config syntax: only the quote and the backslash are
// escaped, so every other byte arrives as it is.
std::string config_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // {"a":1} becomes "{\"a\":1}". A backslash of the JSON text is doubled too, or curl would turn
    // its \n into a real line break.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<fs::path> find_curl() {
  for (const auto& dir : curl_folders()) {
    fs::path candidate = dir / "curl";
    if (is_program(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string curl_config_text(std::string_view body, std::optional<std::string_view> token) {
  std::string config;
  // The token goes into the configuration text, so it does not show among the arguments of the
  // process.
  if (token) config += "header = " + config_quoted("Authorization:BEARER" + std::string(*token)) + "\n";
  config += "data-binary = " + config_quoted(body) + "\n";
  return config;
}

Result<std::string> post_json_with_curl(std::string_view url, const nlohmann::json& body,
                                        std::optional<std::string_view> token) {
  const std::string text = write_json_value(body);
  // Tested before curl is looked for, so reports still queued at exit fail without starting a
  // process. A flag set later is noticed through post.cancel.
  if (leaving.load()) return fail(kLeavingText);
  auto curl = find_curl();
  if (!curl) return fail(kCurlMissingText);

  // A trial run, because a file may be marked executable and still not start; that case is
  // reported as a missing curl.
  platform::ProcessOptions probe;
  probe.program = *curl;
  probe.args = {"--version"};
  if (!platform::run_process(probe)) return fail(kCurlMissingText);

  const auto [connect, total] = time_limits();
  platform::ProcessOptions post;
  post.program = *curl;
  // -q must stand first, or curl would read the user's own configuration file. `-K -` makes it
  // take further options from standard input, which is where the header and the body come from.
  post.args = {"-q",         "--silent", "--show-error", "--location", "--connect-timeout", connect,
               "--max-time", total,      "--request",    "POST",       "--header",          "Content-Type: application/json",
               "-K",         "-",        "--url",        std::string(url)};
  post.input = curl_config_text(text, token);
  // Waited for on this thread; the shell's leaving ends it.
  post.cancel = &leaving;
  post.output_limit = kReplyCaptureLimit;
  auto ran = platform::run_process(post);
  if (!ran) return fail(fmt::format("启动 telemetry curl 失败: {}", ran.error()));
  // Without --fail curl also ends with 0 on an HTTP error status, so such a reply is returned as
  // text and left to parse_server_response.
  if (ran->exit_code != 0)
    return fail(fmt::format("telemetry curl 失败，退出码 Some({}): {}", ran->exit_code, sanitize_utf8(ran->err)));
  return sanitize_utf8(ran->out);
}

Result<nlohmann::json> parse_server_response(std::string_view reply) {
  auto parsed = parse_json(reply);
  if (!parsed) return fail(fmt::format("解析 telemetry 响应失败: {}", parsed.error()));
  if (parsed->is_object()) {
    auto res = parsed->find("RES");
    // Only a whole number 0 is success; "0" as text, 0.0 or a missing RES goes on to the error
    // path.
    if (res != parsed->end() && (res->is_number_integer() || res->is_number_unsigned()) &&
        res->get<std::int64_t>() == 0)
      return std::move(*parsed);
    // The service's own text is preferred as the error. A reply that is no object, or has no ERR
    // text, gets the general one below.
    auto err = parsed->find("ERR");
    if (err != parsed->end() && err->is_string()) return fail(err->get<std::string>());
  }
  return fail("telemetry server returned non-zero RES");
}

// Acts on a running post as well, since its cancel pointer refers to this flag; false lets posts
// start again.
void set_telemetry_leaving(bool value) { leaving.store(value); }

#ifdef VORNW_TESTING
void set_curl_folders_for_testing(std::optional<std::vector<fs::path>> folders) {
  curl_folders_seam.set_for_testing(std::move(folders));
}

void set_curl_time_limits_for_testing(std::optional<std::pair<std::string, std::string>> limits) {
  curl_time_limits_seam.set_for_testing(std::move(limits));
}
#endif

}  // namespace vornw::shell
