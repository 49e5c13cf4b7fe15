#include "shell/records/launch_records.h"

#include <string_view>

#include "base/text_lines.h"
#include "base/utf.h"

namespace vornw {
namespace {

std::vector<std::string> split_words(std::string_view text) {
  const auto views = split_ascii_words(text);
  return std::vector<std::string>(views.begin(), views.end());
}

// Each value in turn takes the place of the next "%s" of the template; values
// left over are dropped, placeholders left over stay as they are.
std::string fill_template(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (next < values.size() && format.compare(i, 2, "%s") == 0) {
      out += values[next++];
      i += 2;
      continue;
    }
    out += format[i++];
  }
  return out;
}

}  // namespace

std::vector<std::string> legacy_launch_arguments(const std::optional<LegacyLaunchContext>& context,
                                                 std::optional<std::uint16_t> partner_port) {
  if (!context || !context->token || context->token->empty() || !context->server_index) return {};
  const LegacyLaunchContext& c = *context;
  const std::string guid = c.server_guid.value_or("-1");
  const std::string netbar = c.netbar.value_or("");
  const std::string source_type = c.source_type.value_or("");
  if (source_type == "VornLogin") return {*c.token, "PARAM3=" + guid, "NETBAR=" + netbar};

  const std::string host = c.host.value_or("30");
  std::vector<std::string> values = {host, *c.token, std::to_string(*c.server_index)};
  if (host == "36") {
    if (source_type == "Pebble" && partner_port) {
      values.push_back(std::to_string(*partner_port));
    } else {
      values.push_back(c.port.value_or("0"));
    }
  }
  const std::string filled = fill_template(c.param_format.value_or("HOST=%s PARAM1=%s SERVER=%s"), values);
  std::vector<std::string> words = split_words(filled);

  std::vector<std::string> args;
  constexpr std::string_view kShellExecute = "LauncherShellExecuteGame";
  if (source_type == "Pebble" || words.empty() || !ascii_iequals(words.front(), kShellExecute)) {
    args.emplace_back(kShellExecute);
  }
  args.insert(args.end(), words.begin(), words.end());
  if (host != "VornLogin" && host != "36") args.emplace_back("EXECBY=VORNNET");
  args.push_back("NETBAR=" + netbar);
  args.push_back("WORLDGUID=" + guid);
  return args;
}

nlohmann::json legacy_launch_context_summary(const std::optional<LegacyLaunchContext>& context) {
  if (!context) return nullptr;
  const LegacyLaunchContext& c = *context;
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json summary = nlohmann::json::object();
  summary["source_type"] = text(c.source_type);
  summary["server_guid"] = text(c.server_guid);
  summary["server_index"] = c.server_index ? nlohmann::json(*c.server_index) : nlohmann::json(nullptr);
  summary["server_name"] = text(c.server_name);
  summary["host"] = text(c.host);
  summary["port"] = text(c.port);
  summary["exec_ext"] = text(c.exec_ext);
  summary["has_token"] = c.token.has_value() && !c.token->empty();
  return summary;
}

}  // namespace vornw
