/*
 * Prepares what the game client receives at launch: a login file placed in its folder and its
 * argument list. The two entry points work independently, and both read the launch request's
 * legacy context, which may be absent. The copy reports its failures only to the log, so the
 * caller continues either way. The argument builder returns the real arguments, while
 * launch_arguments_details derives a separate, masked description of them for the log.
 */
#include "shell/game_launch/launch_arguments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/result.h"
#include "platform/atomic_file.h"
#include "platform/process_rights.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLoginCategory = "runtime.launch.vornlogin";
constexpr std::string_view kTokenMask = "***";

bool is_hex32(std::string_view token) { return token.size() == 32 && is_hex_text(token); }

// The first "_" is neither the first nor the last character.
std::optional<std::size_t> uid_separator(std::string_view token) {
  // Only the first underscore counts: "77_ab" gives 2, while "_a_b" gives nothing although its
  // second one would fit.
  const std::size_t at = token.find('_');
  if (at == std::string_view::npos || at == 0 || at + 1 == token.size()) return std::nullopt;
  return at;
}

// Four bars mean five fields, as in "a|b|c|d|e"; empty fields count too, so "||||" also qualifies.
bool has_pipe_fields(std::string_view token) {
  std::size_t bars = 0;
  for (const char c : token) bars += c == '|';
  return bars == 4;
}

std::string masked(std::string text, std::string_view token) {
  // An empty token matches at each position, so without this return the mask would be inserted
  // throughout the text.
  if (token.empty()) return text;
  // The search resumes behind the inserted mask. Starting at the same place again would never end
  // for a token such as "*", which the mask itself contains.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kTokenMask.size())) {
    text.replace(at, token.size(), kTokenMask);
  }
  return text;
}

// Copies the file's bytes and its permission bits into the game folder, held
// from / without a link, under the file's name: what stands there (a link
// included) is replaced, never followed, and the copy belongs to the folder's
// account when its programs run as one. Error: the folder's or the system's text.
Result<std::uintmax_t> copy_into_game_folder(const fs::path& source, const fs::path& folder) {
  auto bytes = platform::read_file(source);
  if (!bytes) return fail(bytes.error());
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(sys_error_text(errno));
  auto held = platform::hold_program_folder(folder);
  if (!held) return fail(held.error());
  // This points into `held`, which therefore has to outlive the write below, as does the folder
  // descriptor it owns.
  const platform::Account* owner = held->account ? &*held->account : nullptr;
  if (auto written = platform::write_file_in(held->fd.get(), source.filename().string(), *bytes, st.st_mode, owner);
      !written) {
    return fail(written.error());
  }
  return static_cast<std::uintmax_t>(bytes->size());
}

// The details of "已生成游戏启动参数。".
json launch_arguments_details(const LaunchGameRequest& request, const std::vector<std::string>& args) {
  const auto& legacy = request.legacy;
  const std::string token = legacy ? legacy->token.value_or("") : "";
  std::string effective = token;
  // Only host "36" drops the prefix: "77_" plus 32 hex characters has length 35, and its effective
  // token has length 32. For other hosts, or without a usable separator, both are the same.
  if (legacy && legacy->host == "36") {
    if (auto at = uid_separator(token)) effective = token.substr(*at + 1);
  }
  json masked_args = json::array();
  // Joined with plain spaces and no quoting, so it is for reading, not for running. It holds the
  // token in clear until masked() is applied below; log only the masked form.
  std::string command_line;
  for (const auto& arg : args) {
    masked_args.push_back(masked(arg, token));
    if (!command_line.empty()) command_line += ' ';
    command_line += arg;
  }
  json details = json::object();
  details["game_id"] = request.game_id;
  details["source_type"] = legacy && legacy->source_type ? json(*legacy->source_type) : json(nullptr);
  details["token_length"] = token.size();
  details["token_is_hex32"] = is_hex32(token);
  details["token_has_uid_prefix"] = uid_separator(token).has_value();
  details["token_has_pipe_fields"] = has_pipe_fields(token);
  details["effective_token_length"] = effective.size();
  details["effective_token_is_hex32"] = is_hex32(effective);
  details["effective_token_has_pipe_fields"] = has_pipe_fields(effective);
  details["args"] = std::move(masked_args);
  details["command_line"] = masked(command_line, token);
  return details;
}

}  // namespace

void copy_login_ini(const LaunchGameRequest& request, const fs::path& install_dir) {
  // An unset source type also compares unequal, so such a request returns here without a log
  // entry.
  if (!request.legacy || request.legacy->source_type != "VornLogin") return;
  auto program = program_dir();
  if (!program) {
    write_log(DiagnosticLogLevel::Warning, kLoginCategory, "解析 VornLogin.ini 来源目录失败，继续启动游戏。",
              json{{"error", program.error()}});
    return;
  }
  const fs::path source = *program / "VornLogin.ini";
  // Used only in the log entries; the copy itself takes the name from the source path.
  const fs::path target = install_dir / "VornLogin.ini";
  auto copied = copy_into_game_folder(source, install_dir);
  if (!copied) {
    write_log(DiagnosticLogLevel::Warning, kLoginCategory, "复制 VornLogin.ini 失败，继续启动游戏。",
              json{{"source", source.string()}, {"target", target.string()}, {"error", copied.error()}});
    return;
  }
  write_log(DiagnosticLogLevel::Info, kLoginCategory, "VornLogin.ini 已复制到游戏目录。",
            json{{"source", source.string()}, {"target", target.string()}, {"bytes", *copied}});
}

std::vector<std::string> build_launch_arguments(const LaunchGameRequest& request) {
  std::optional<std::uint16_t> partner_port;
  // Without host "36" the port stays unset and the SDK's status is not queried.
  if (request.legacy && request.legacy->host == "36") partner_port = sdk_pebble_status().port;
  std::vector<std::string> args = legacy_launch_arguments(request.legacy, partner_port);
  // Masking touches only the logged details. The returned list still carries the token, so callers
  // must not log it as it is.
  write_log(DiagnosticLogLevel::Info, "runtime.launch.args", "已生成游戏启动参数。",
            launch_arguments_details(request, args));
  return args;
}

}  // namespace vornw::shell
