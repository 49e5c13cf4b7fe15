#include "shell/sdk_pebble/sdk_pebble_realname.h"

#include <curl/curl.h>

#include <thread>

#include "shell/legacy_paths/config_text.h"
#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"

namespace vornw::shell {
namespace {

constexpr const char* kRealnameCategory = "sdk.pebble.realname";
constexpr const char* kRealnameFailed = "实名服务请求失败";

using nlohmann::json;

std::int64_t integer_member(const json& source, const char* key) {
  if (!source.is_object()) return 0;
  auto it = source.find(key);
  return it == source.end() ? 0 : json_int64(*it).value_or(0);
}

// The message as it may be logged: without the legal name and the card number.
json shown_request(const json& message) {
  json shown = message;
  json* source = &shown;
  if (auto it = shown.find("data"); it != shown.end()) source = &*it;
  if (source->is_object()) {
    source->erase("realname");
    source->erase("idcard");
  }
  return shown;
}

json failure_response(std::int64_t type) {
  return {{"code", -1}, {"data", json::object()}, {"message", kRealnameFailed}, {"type", type}};
}

json response_from_reply(std::int64_t type, const json& reply) {
  static const json kEmpty = json::object();
  const json& data = reply.is_object() && reply.contains("data") && reply["data"].is_object() ? reply["data"] : kEmpty;
  return {{"code", integer_member(reply, "code")},
          {"data",
           {{"cert", integer_member(data, "cert")},
            {"desc", json_string_member(data, "desc")},
            {"reconfirm", integer_member(data, "reconfirm")},
            {"status", integer_member(data, "status")}}},
          {"message", reply.is_object() ? json_string_member(reply, "message") : std::string()},
          {"type", type}};
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void responder(std::int64_t type, json message, std::shared_ptr<GameWriter> writer, std::string login_text,
               std::string app_key) {
  const json response = sdk_pebble_realname_request(type, message, login_text, app_key);
  pebble_log(kRealnameCategory, "Pebble SDK prepared a real-name response.", response);
  const std::string text = response.dump();
  const auto outcome = writer->write_all(text);
  if (!outcome.locked) {
    pebble_log(kRealnameCategory, "Pebble SDK could not lock the game socket for the real-name response.");
    return;
  }
  pebble_log(kRealnameCategory, "Pebble SDK sent a real-name response to the game.",
             {{"bytes", text.size()},
              {"error", outcome.error ? json(*outcome.error) : json(nullptr)},
              {"flush_ok", true},
              {"write_ok", outcome.written}});
}

}  // namespace


json sdk_pebble_realname_request(std::int64_t type, const json& message, const std::string& login_text,
                                 const std::string& app_key) {
  const auto settings = sdk_pebble_settings();
  const std::string uid = split_query_pairs(login_text, "uid");
  const std::string username = split_query_pairs(login_text, "username");
  const std::string time = split_query_pairs(login_text, "time");
  const std::string token = split_query_pairs(login_text, "token");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failure_response(type);
  std::string base = settings.realname_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string body;
  if (type == 2001) {
    const std::string url = base + "/user/realname/status?userId=" + realname_form_encode(uid);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  } else {
    const json& source = game_message_fields(message);
    const std::pair<const char*, std::string> pairs[] = {
        {"userId", uid}, {"realname", json_string_member(source, "realname")}, {"idcard", json_string_member(source, "idcard")},
        {"gameId", app_key}, {"userName", username}, {"time", time}, {"token", token}};
    for (const auto& [key, value] : pairs) {
      if (!body.empty()) body.push_back('&');
      body += std::string(key) + "=" + realname_form_encode(value);
    }
    const std::string url = base + "/user/realname/submit";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  std::string reply;
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, settings.realname_connect_timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, settings.realname_timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // No answer head, or the time limits ran out: the exchange failed.
  if (status == 0 || code == CURLE_OPERATION_TIMEDOUT) return failure_response(type);
  // A body cut off or not JSON counts as an empty reply.
  const json parsed = code == CURLE_OK ? json::parse(reply, nullptr, false) : json();
  return response_from_reply(type, parsed.is_discarded() ? json() : parsed);
}

void sdk_pebble_dispatch_realname(std::int64_t type, const json& message, const std::shared_ptr<GameWriter>& writer) {
  std::string login_text, app_key;
  auto& cell = pebble_state();
  if (auto guard = cell.lock.lock()) {
    login_text = cell.data.login_text;
    app_key = cell.data.app_key;
  }
  pebble_log(kRealnameCategory, "Pebble SDK started a real-name request.",
             {{"request", shown_request(message)}, {"type", type}, {"uid", split_query_pairs(login_text, "uid")}});
  try {
    std::thread(responder, type, message, writer, std::move(login_text), std::move(app_key)).detach();
  } catch (const std::exception& e) {
    pebble_log(kRealnameCategory, "Pebble SDK could not start a real-name responder.", {{"error", e.what()}});
  }
}

}  // namespace vornw::shell
