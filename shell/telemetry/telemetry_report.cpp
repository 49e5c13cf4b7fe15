/*
 * Builds and signs reports, posts them, and runs the resend pass over the pending queue. A new
 * report goes from build_signed_report to send_signed_report, which needs the session's token; a
 * queued event takes the same last step after send_queued_event has made a report from its stored
 * body and URL. resend_pending_events takes the whole queue out first, tries each event, and puts
 * the failures back at the end. The session is only read here, and log records get a summary of it
 * with the ids masked.
 */
#include "shell/telemetry/telemetry_report.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/json_describe.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/device_id.h"
#include "shell/telemetry/curl_post.h"
#include "shell/telemetry/telemetry_config.h"

namespace vornw::shell {
using nlohmann::json;

namespace {

// Keeps absent and blank apart in the log: an absent text gives null, a blank one gives "".
json masked_or_null(const std::optional<std::string>& text) {
  return text ? json(mask_sensitive_text(*text)) : json(nullptr);
}

}  // namespace

std::string telemetry_md5_hex(std::string_view input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest sets size to the bytes it wrote, 16 for MD5; the buffer is larger, so the hex step
  // below must use size and not the array's length.
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

TelemetryReport build_signed_report(const TelemetrySettings& settings, const TelemetrySession& session,
                                    std::string_view event_name, json properties) {
  TelemetryReport report;
  report.body = json::object();
  report.body["event_name"] = std::string(event_name);
  report.body["client_time"] = telemetry_client_time(settings);
  report.body["zone_offset"] = 8;
  report.body["account_id"] = session.account_id.value_or("");
  // The sign covers the event name and the key alone: "ev" with the key "key" hashes "evkey". Time
  // and properties are outside it, which is why send_queued_event can change a device id and leave
  // the sign as it is.
  report.body["sign"] = telemetry_md5_hex(std::string(event_name) + settings.telemetry_private_key());
  report.body["properties"] = std::move(properties);
  // Nothing is put between the two parts, so the endpoint from the settings has to end in a slash.
  report.url = settings.telemetry_endpoint() + "auth/report";
  return report;
}

Status send_signed_report(const TelemetrySession& session, const TelemetryReport& report) {
  // Must come before the post, which dereferences the optional token.
  if (!session.data_up_token) return fail(kNoTokenText);
  auto reply = post_json_with_curl(report.url, report.body, *session.data_up_token);
  if (!reply) return fail(reply.error());
  // A reply that arrived can still be a refusal; only whether it parses as a success matters here,
  // its content is dropped.
  auto checked = parse_server_response(*reply);
  if (!checked) return fail(checked.error());
  return {};
}

std::string queued_report_url(const TelemetrySettings& settings, std::string_view stored_url) {
  const std::string& base = settings.telemetry_endpoint();
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // control characters, so a URL with UTF-8 bytes would be refused.
  const bool clean = std::none_of(stored_url.begin(), stored_url.end(),
                                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  // The prefix is compared byte by byte, so a URL that differs from the base only in letter case
  // also falls back to the default.
  if (clean && stored_url.starts_with(base) && stored_url.find('#') == std::string_view::npos)
    return std::string(stored_url);
  return base + "auth/report";
}

Status send_queued_event(const TelemetrySettings& settings, const TelemetrySession& session,
                         const TelemetryQueuedEvent& event) {
  // The report holds its own copy of the body, so the changes below do not touch the event, which
  // goes back into the queue as stored if the post fails.
  TelemetryReport report{event.report_body, queued_report_url(settings, event.report_url)};
  // The kind is checked at each level because operator[] with a key throws on a value such as a
  // number; a body of another shape is posted unchanged.
  if (report.body.is_object() && report.body.contains("properties") && report.body["properties"].is_object()) {
    json& props = report.body["properties"];
    if (props.contains("device_id") && props["device_id"].is_string()) {
      // An id that cannot be normalised is replaced by the session's; when the session has none
      // either, the stored text stays.
      if (auto id = normalize_device_id(props["device_id"].get<std::string>()))
        props["device_id"] = *id;
      else if (session.device_id)
        props["device_id"] = *session.device_id;
    }
  }
  return send_signed_report(session, report);
}

json telemetry_session_summary(const TelemetrySession& session) {
  return json{{"app_id", json_or_null(session.app_id)},
              {"channel", json_or_null(session.channel)},
              {"client_version", json_or_null(session.client_version)},
              {"platform", json_or_null(session.platform)},
              {"os_version", json_or_null(session.os_version)},
              {"network_type", json_or_null(session.network_type)},
              {"session_id", json_or_null(session.session_id)},
              {"device_id", masked_or_null(session.device_id)},
              {"account_id", masked_or_null(session.account_id)},
              {"super_property_count", session.super_properties.size()},
              {"account_property_count", session.account_properties.size()},
              {"has_token", session.data_up_token.has_value()}};
}

std::string mask_sensitive_text(std::string_view text) {
  // Blanks go before counting, so "  123456789 " counts 9 characters and not 12.
  const std::string trimmed = sanitize_utf8(trim_unicode(text));
  const std::size_t count = code_point_count(trimmed);
  if (count == 0) return std::string();
  // With 8 characters the first and last 4 would together show the whole text.
  if (count <= 8) return "***";
  const std::string_view head = cut_code_points(trimmed, 4);
  const std::string_view all = trimmed;
  // The byte size of the first count - 4 characters is the offset where the tail begins. For 9
  // characters of 3 bytes each that is 5 characters, so the tail runs from byte 15 to 27.
  const std::size_t tail_start = cut_code_points(all, count - 4).size();
  return std::string(head) + "***" + std::string(all.substr(tail_start));
}

std::uint32_t merge_properties(json::object_t& map, const json& value) {
  if (!value.is_object()) return 0;
  // A null value is stored like any other; it does not remove the key.
  for (const auto& [key, v] : value.items()) map[key] = v;
  return static_cast<std::uint32_t>(value.size());
}

Result<std::pair<std::uint32_t, std::uint32_t>> resend_pending_events(const TelemetrySettings& settings,
                                                                     const TelemetrySession& session) {
  // The events leave the queue under its lock and are in flight while they
  // are posted; what fails goes back in its old order, ahead of what was
  // queued meanwhile, so that two shells flushing at once post each event once.
  auto queue = take_pending_events(settings);
  if (!queue) return fail(queue.error());
  if (queue->empty()) {
    telemetry_debug_log(settings, "芬威缓存为空，无需补发。", json{{"pending_count", 0}});
    return std::pair<std::uint32_t, std::uint32_t>{0, 0};
  }
  const std::size_t total = queue->size();
  write_log(DiagnosticLogLevel::Info, kTelemetryCategory, "开始补发芬威缓存事件。",
            json{{"pending_count", total}, {"session", telemetry_session_summary(session)}});
  PendingQueue kept;
  std::uint32_t flushed = 0;
  for (auto& event : *queue) {
    // One failure does not end the pass. Without a token each event fails before its post, and all
    // of them are kept.
    auto sent = send_queued_event(settings, session, event);
    if (sent) {
      ++flushed;
      telemetry_debug_log(settings, "芬威缓存事件补发成功。", json{{"event_id", event.event_id}, {"event_name", event.event}});
    } else {
      telemetry_debug_log(settings, "芬威缓存事件补发失败，继续保留缓存。",
                          json{{"event_id", event.event_id},
                               {"event_name", event.event},
                               {"error", truncate_chars(sent.error(), 600)}});
      // Moved only after the log record above has used the event's id and name.
      kept.push_back(std::move(event));
    }
  }
  auto saved = put_back_events(settings, std::move(kept));
  if (!saved) return fail(saved.error());
  // This can exceed the number of failures. With 5 taken, 3 sent, 2 put back and 1 queued
  // meanwhile, the result is 3 flushed and 3 pending.
  const std::size_t left = *saved;
  const auto pending = static_cast<std::uint32_t>(left);
  write_log(pending > 0 ? DiagnosticLogLevel::Warning : DiagnosticLogLevel::Info, kTelemetryCategory,
            "芬威缓存事件补发结束。",
            json{{"total_count", total}, {"flushed_count", flushed}, {"pending_count", pending}});
  return std::pair<std::uint32_t, std::uint32_t>{flushed, pending};
}

}  // namespace vornw::shell
