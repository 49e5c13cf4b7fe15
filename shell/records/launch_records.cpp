/*
 * Builds launch arguments from an optional context, and a summary of the same context. For the
 * arguments, a format has its placeholders filled in order, the filled text is cut into words at
 * white space, and fixed words go around them. The summary takes its own path and tells only
 * whether a token is present. No state is kept between calls.
 */
#include "shell/records/launch_records.h"

#include <string_view>

#include "base/utf.h"

namespace vornw {

// One pass from left to right, so a %s inside an inserted value is not filled again. Spare
// placeholders stay and spare values are dropped: "A=%s B=%s" with the one value "1" gives "A=1
// B=%s".
std::string fill_param_format(std::string_view format, const std::vector<std::string>& values) {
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

void collect_owned_words(std::vector<std::string>& list, std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) list.emplace_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    // White space may span several bytes, so the step is the decoded length; invalid bytes stay
    // inside their word.
    const Utf8Decoded d = decode_utf8_at(text, i);
    if (d.valid && is_unicode_white_space(d.code_point)) {
      flush(i);
      start = i + d.length;
    }
    i += d.length;
  }
  flush(text.size());
}


std::vector<std::string> legacy_launch_arguments(const std::optional<LegacyLaunchContext>& context,
                                                 std::optional<std::uint16_t> partner_port) {
  // The server index is required even for the VornLogin form, which does not use it.
  if (!context || !context->token || context->token->empty() || !context->server_index) return {};
  const LegacyLaunchContext& c = *context;
  const std::string guid = c.server_guid.value_or("-1");
  const std::string netbar = c.netbar.value_or("");
  const std::string source_type = c.source_type.value_or("");
  if (source_type == "VornLogin") return {*c.token, "PARAM3=" + guid, "NETBAR=" + netbar};

  const std::string host = c.host.value_or("30");
  std::vector<std::string> values = {host, *c.token, std::to_string(*c.server_index)};
  if (host == "36") {
    // With host 36 the third value is a port and the guid comes fourth; the default format has
    // three placeholders and so leaves the guid out.
    const bool sdk_port = source_type == "Pebble" && partner_port && *partner_port != 0;
    values = {host, *c.token, sdk_port ? std::to_string(*partner_port) : c.port.value_or("0"), guid};
  }
  const std::string filled = fill_param_format(c.param_format.value_or("HOST=%s PARAM1=%s SERVER=%s"), values);
  std::vector<std::string> words;
  collect_owned_words(words, filled);

  std::vector<std::string> args;
  constexpr std::string_view kShellExecute = "LauncherShellExecuteGame";
  // A blank format gives no words, so that is tested before front() is called.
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
