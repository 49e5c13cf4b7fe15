/*
 * Carries out the telemetry commands on a session that each one loads first and, where it changes
 * it, saves again. Reports are built and signed from that session, sent at once, and put in the
 * queue when sending fails; init and flush then try the queue again. The order matters: the
 * account commands save before they report, and init gets its token before it saves and resends.
 * Delivery errors end up in the log, while errors of the session, the save or the queue go back to
 * the caller.
 */
#include "shell/telemetry/telemetry_commands.h"

#include <algorithm>

#include "base/clock.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/device_id.h"
#include "shell/telemetry/curl_post.h"
#include "shell/telemetry/telemetry_config.h"
#include "shell/telemetry/telemetry_report.h"
#include "shell/telemetry/telemetry_store.h"

namespace vornw::shell {
using nlohmann::json;

namespace {

// Shared by login and account properties; the reports differ in oper_type, 0 for a login and 1 by
// default for properties.
constexpr const char* kAccountEvent = "BI_ACCOUNT_PROPERTY";
constexpr const char* kMissingTokenText = "telemetry init 响应缺少 MSG token。";

void log_info(std::string_view message, json details) {
  write_log(DiagnosticLogLevel::Info, kTelemetryCategory, message, std::move(details));
}
void log_warning(std::string_view message, json details) {
  write_log(DiagnosticLogLevel::Warning, kTelemetryCategory, message, std::move(details));
}

// The base URL as the start record shows it: without fragment and query.
std::string shown_endpoint(std::string endpoint) {
  endpoint = endpoint.substr(0, endpoint.find('#'));
  endpoint = endpoint.substr(0, endpoint.find('?'));
  return truncate_chars(endpoint, 240);
}

// Absent session fields are sent as empty strings, so the set of keys is the same for every
// request. The sign covers app id, channel, device id, "init" and the private key, joined in that
// order without separators: "a1", "c" and "d" give "a1cdinit" followed by the key.
json sdk_init_body(const TelemetrySettings& settings, const TelemetrySession& s) {
  // These three are held in locals because they appear both as fields and in the sign, and the two
  // uses have to agree.
  const std::string app_id = s.app_id.value_or("");
  const std::string channel = s.channel.value_or("");
  const std::string device_id = s.device_id.value_or("");
  // Integer division drops the milliseconds: 1999 gives 1.
  const auto seconds = unix_millis(now()) / 1000;
  return json{{"account_id", s.account_id.value_or("")},
              {"app_version", s.client_version.value_or("")},
              {"appid", app_id},
              {"channel", channel},
              {"client_time", telemetry_client_time(settings)},
              {"device_id", device_id},
              {"device_model", "Windows"},
              {"disk", "unknown"},
              {"event_name", "init"},
              {"install_time", seconds},
              {"manufacturer", "Intel"},
              {"os", s.platform.value_or("")},
              {"os_version", s.os_version.value_or("Windows")},
              {"ram", "unknown"},
              {"report_server", 1},
              {"sdk_version", "1.0"},
              {"sign", telemetry_md5_hex(app_id + channel + device_id + "init" + settings.telemetry_private_key())}};
}

// The upload token of an accepted sdk_init reply. A MSG holding a control
// character would end up inside a request header, so it counts as missing.
Result<std::string> token_of(const json& reply) {
  auto msg = reply.find("MSG");
  if (msg == reply.end() || !msg->is_string()) return fail(kMissingTokenText);
  const std::string token = msg->get<std::string>();
  // The cast matters where char is signed: a UTF-8 byte such as 0xE5 would be negative and pass
  // for a control character, while as unsigned it is 229.
  if (std::any_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fail(kMissingTokenText);
  return token;
}

// Transport, reply check and token lookup can each fail, and the text of the first failure is
// handed on unchanged for telemetry_init to log. No token goes with this post, since it is the one
// that fetches it. The endpoint and "sdk_init" are joined without a separator, so the endpoint
// must bring its own final slash.
Result<std::string> request_token(const TelemetrySettings& settings, const TelemetrySession& session) {
  auto reply = post_json_with_curl(settings.telemetry_endpoint() + "sdk_init", sdk_init_body(settings, session), std::nullopt);
  if (!reply) return fail(reply.error());
  auto checked = parse_server_response(*reply);
  if (!checked) return fail(checked.error());
  return token_of(*checked);
}

// Sends an account report; when that fails, the warning is written first and
// the report is queued.
Status report_account(const TelemetrySettings& settings, const TelemetrySession& session, const TelemetryReport& report,
                      std::string_view delivered, std::string_view queued, json details) {
  // details is moved away only on success, so the failure path below still has it whole.
  auto sent = send_signed_report(session, report);
  if (sent) {
    log_info(delivered, std::move(details));
    return {};
  }
  // The error has to be added before details is moved into the warning.
  details["error"] = truncate_chars(sent.error(), 600);
  log_warning(queued, std::move(details));
  // The caller sees only whether queueing worked; the failed delivery itself stays in the log.
  return enqueue_event(settings, report);
}

}  // namespace

Result<TelemetryInitResult> telemetry_init(const TelemetrySettings& settings, TelemetryState& state,
                                           const TelemetryInitRequest& request) {
  auto loaded = load_user_cache(state);
  if (!loaded) return fail(loaded.error());
  // Starting from the loaded session keeps what the request does not carry, such as the account id
  // and the stored properties.
  TelemetrySession session = std::move(*loaded);
  session.app_id = request.app_id;
  session.channel = request.channel;
  session.client_version = request.client_version;
  // An absent platform becomes "windows" even if the session held another value, whereas
  // os_version and network_type below keep the stored value when the request has none.
  session.platform = request.platform.value_or("windows");
  if (request.os_version) session.os_version = request.os_version;
  if (request.network_type) session.network_type = request.network_type;

  // The request's id wins over the stored one. This may refer to session.device_id itself, so it
  // must not be read again once that field is assigned below.
  const std::optional<std::string>& candidate = request.device_id ? request.device_id : session.device_id;
  auto id = device_id_get(candidate ? std::optional<std::string_view>(*candidate) : std::nullopt);
  if (!id) return fail(id.error());
  session.device_id = *id;
  // Without an id in the request each init begins a new session named by the current milliseconds,
  // such as "session-1700000000000"; the stored id is not reused.
  session.session_id = request.session_id ? *request.session_id : "session-" + std::to_string(unix_millis(now()));

  log_info("开始初始化芬威数据上报。",
           json{{"session", telemetry_session_summary(session)}, {"endpoint", shown_endpoint(settings.telemetry_endpoint())}});
  // A failure here does not end the command: it is logged, data_up_token stays as loaded, and the
  // save and the resend still run.
  auto token = request_token(settings, session);
  if (token) {
    session.data_up_token = *token;
    log_info("芬威数据上报初始化成功，已获得 token。",
             json{{"session", telemetry_session_summary(session)}, {"has_token", true}});
  } else {
    log_warning("芬威数据上报初始化失败，事件将先进入缓存。",
                json{{"session", telemetry_session_summary(session)}, {"error", truncate_chars(token.error(), 600)}});
  }
  // Saved before the resend, so that the new ids and token are kept whatever becomes of the queue.
  if (auto saved = save_telemetry_state(state, session); !saved) return fail(saved.error());

  // Uses the session just filled, so queued reports go out with the fresh token if there is one. A
  // failure is only logged.
  if (auto resent = resend_pending_events(settings, session))
    telemetry_debug_log(settings, "初始化后补发缓存完成。", json{{"flushed_count", resent->first}, {"pending_count", resent->second}});
  else
    log_warning("初始化后补发缓存失败。", json{{"error", truncate_chars(resent.error(), 600)}});
  // Both ids were assigned above on every path that gets here, so the dereferences hold.
  return TelemetryInitResult{true, *session.session_id, *session.device_id};
}

Result<TelemetryTrackResult> telemetry_track(const TelemetrySettings& settings, TelemetryState& state,
                                             const TelemetryTrackRequest& request) {
  auto loaded = load_user_cache(state);
  if (!loaded) return fail(loaded.error());
  const TelemetrySession& session = *loaded;
  std::string event_id = issue_event_id();
  const std::string category = request.category.value_or("telemetry");

  json props = json::object();
  // An absent field leaves its key out instead of sending null.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) props[key] = *value;
  };
  put("channel", session.channel);
  put("client_version", session.client_version);
  put("platform", session.platform);
  put("os_version", session.os_version);
  put("device_id", session.device_id);
  put("session_id", session.session_id);
  put("account_id", session.account_id);
  put("network_type", session.network_type);
  // Later writes win: session fields, then super properties, then account properties, then the
  // request. With channel "a" in the session, "b" as a super property and "c" in the request, "c"
  // is sent.
  for (const auto& [k, v] : session.super_properties) props[k] = v;
  for (const auto& [k, v] : session.account_properties) props[k] = v;
  if (request.properties && request.properties->is_object())
    for (const auto& [k, v] : request.properties->items()) props[k] = v;
  // Written a second time so that no property named device_id replaces the session's. If the
  // session has none, this does nothing and the property's value stays.
  put("device_id", session.device_id);

  TelemetryReport report = build_signed_report(settings, session, request.event, props);
  // Keeps the finished URL and body next to the properties, so the event sent now and the one that
  // may be queued are the same record.
  TelemetryQueuedEvent event;
  event.event_id = event_id;
  event.event = request.event;
  event.category = category;
  event.created_at = request.created_at.value_or(telemetry_client_time(settings));
  // The enum value is used as an index, so the order of names has to follow the enumerators.
  if (request.result) event.result = std::string(EnumInfo<TelemetryResult>::names[static_cast<int>(*request.result)]);
  event.properties = props;
  event.report_url = report.url;
  event.report_body = report.body;

  auto sent = send_queued_event(settings, session, event);
  if (sent) {
    log_info("芬威事件上报成功。", json{{"event_id", event_id}, {"event_name", request.event}, {"category", category}});
    return TelemetryTrackResult{true, event_id, false};
  }
  // The reply is the same when the queue's lock is busy: the event is held
  // in memory and joins the queue at its next write.
  bool held = false;
  // Reached only after a failed send, so a delivered event is not queued as well. The result is
  // the number of events now waiting.
  auto queued = queue_events(settings, {event}, &held);
  if (!queued) return fail(queued.error());
  const std::size_t pending = *queued;
  log_warning("芬威事件上报失败，已写入缓存。", json{{"event_id", event_id},
                                                {"event_name", request.event},
                                                {"category", category},
                                                {"pending_count", pending},
                                                {"error", truncate_chars(sent.error(), 600)}});
  return TelemetryTrackResult{true, event_id, true};
}

Result<TelemetryPropertiesResult> telemetry_set_super_properties(const TelemetrySettings&, TelemetryState& state,
                                                                 const TelemetrySetSuperPropertiesRequest& request) {
  auto loaded = load_user_cache(state);
  if (!loaded) return fail(loaded.error());
  TelemetrySession session = std::move(*loaded);
  // The merge changes the session's own map, so it has to come before the save; its count goes
  // into both log and reply.
  const std::uint32_t count = merge_properties(session.super_properties, request.properties);
  if (auto saved = save_telemetry_state(state, session); !saved) return fail(saved.error());
  log_info("芬威公共属性已更新。", json{{"property_count", count}});
  return TelemetryPropertiesResult{true, count};
}

Result<TelemetryLoginResult> telemetry_login(const TelemetrySettings& settings, TelemetryState& state,
                                             const TelemetryLoginRequest& request) {
  auto loaded = load_user_cache(state);
  if (!loaded) return fail(loaded.error());
  TelemetrySession session = std::move(*loaded);
  session.account_id = request.account_id;
  // Saved before the report is built and sent, so the account id is kept even if the report can be
  // neither delivered nor queued.
  if (auto saved = save_telemetry_state(state, session); !saved) return fail(saved.error());
  const TelemetryReport report = build_signed_report(settings, session, kAccountEvent, json{{"oper_type", 0}});
  // The log gets the account id masked, while the reply returns it in full.
  auto reported = report_account(settings, session, report, "芬威登录账户属性上报成功。", "芬威登录账户属性上报失败，已写入缓存。",
                                 json{{"account_id", mask_sensitive_text(request.account_id)}, {"event_name", kAccountEvent}});
  if (!reported) return fail(reported.error());
  return TelemetryLoginResult{true, request.account_id};
}

Result<TelemetryPropertiesResult> telemetry_set_account_properties(
    const TelemetrySettings& settings, TelemetryState& state, const TelemetrySetAccountPropertiesRequest& request) {
  auto loaded = load_user_cache(state);
  if (!loaded) return fail(loaded.error());
  TelemetrySession session = std::move(*loaded);
  const std::uint32_t count = merge_properties(session.account_properties, request.properties);
  if (auto saved = save_telemetry_state(state, session); !saved) return fail(saved.error());
  // Copies the whole merged map, not just the request's part: with a stored property a and a new
  // b, both are sent.
  json props(session.account_properties);
  // Added to this copy after the save, so the default does not enter the stored properties. An
  // account property of the same name takes precedence.
  if (!props.contains("oper_type")) props["oper_type"] = 1;
  const TelemetryReport report = build_signed_report(settings, session, kAccountEvent, std::move(props));
  auto reported = report_account(settings, session, report, "芬威账户属性上报成功。", "芬威账户属性上报失败，已写入缓存。",
                                 json{{"property_count", count}, {"event_name", kAccountEvent}});
  if (!reported) return fail(reported.error());
  return TelemetryPropertiesResult{true, count};
}

Result<TelemetryFlushResult> telemetry_flush(const TelemetrySettings& settings, EventSink& sink, TelemetryState& state,
                                             const std::optional<TelemetryFlushRequest>& request) {
  auto loaded = load_user_cache(state);
  if (!loaded) return fail(loaded.error());
  const TelemetrySession& session = *loaded;
  // A missing request and a missing reason are both logged as JSON null.
  const json reason = request && request->reason ? json(*request->reason) : json(nullptr);
  log_info("开始 flush 芬威缓存事件。", json{{"reason", reason}, {"session", telemetry_session_summary(session)}});
  auto resent = resend_pending_events(settings, session);
  // Unlike in init, a failed resend fails the command, since resending is its purpose; no flushed
  // event is emitted then.
  if (!resent) {
    log_warning("芬威缓存事件 flush 失败。", json{{"reason", reason}, {"error", truncate_chars(resent.error(), 600)}});
    return fail(resent.error());
  }
  // Reports still pending are not an error, just a count. The event goes out before the save
  // below, so listeners are told of the counts even if that save fails.
  const auto [flushed, pending] = *resent;
  (void)emit(sink, events::telemetry_flushed,
             TelemetryFlushed{true, flushed, pending, request ? request->reason : std::nullopt});
  log_info("芬威缓存事件 flush 完成。", json{{"flushed_count", flushed}, {"pending_count", pending}, {"reason", reason}});
  if (auto saved = save_telemetry_state(state, session); !saved) return fail(saved.error());
  return TelemetryFlushResult{true, flushed, pending};
}

}  // namespace vornw::shell
