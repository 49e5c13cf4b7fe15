#include "shell/sdk_pebble/sdk_pebble_realname.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

// The service's answer: an object whose `code`, `message`, `data` and
// `data`'s members, where present, are of their types. Anything else (a
// mistyped code, a text where a number belongs) says nothing of the check;
// read with defaults it would give the game code 0.
bool has_reply_shape(const json& reply) {
  if (!reply.is_object()) return false;
  auto typed = [](const json& source, const char* key, bool integer) {
    auto it = source.find(key);
    return it == source.end() || (integer ? json_int64(*it).has_value() : it->is_string());
  };
  if (!typed(reply, "code", true) || !typed(reply, "message", false)) return false;
  auto data = reply.find("data");
  if (data == reply.end()) return true;
  if (!data->is_object()) return false;
  return typed(*data, "cert", true) && typed(*data, "reconfirm", true) && typed(*data, "status", true) &&
         typed(*data, "desc", false);
}

// The reply's JSON; discarded when it is no JSON or an object of it names a
// member twice (which of two codes the service meant is unknown).
json parse_reply(const std::string& body) {
  std::vector<std::vector<std::string>> names;  // the member names of each open object
  bool doubled = false;
  json parsed = json::parse(
      body,
      [&](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start) {
          names.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
          if (!names.empty()) names.pop_back();
        } else if (event == json::parse_event_t::key && !names.empty()) {
          auto& seen = names.back();
          const std::string& name = value.get_ref<const std::string&>();
          if (std::find(seen.begin(), seen.end(), name) != seen.end()) doubled = true;
          seen.push_back(name);
        }
        return true;
      },
      false);
  if (doubled) return json(json::value_t::discarded);
  return parsed;
}

// The reply's body, up to the cap: a longer one ends the transfer (libcurl
// closes the connection) and the exchange fails.
struct ReplyBody {
  std::string bytes;
  bool over_cap = false;
};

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
  auto* body = static_cast<ReplyBody*>(out);
  const std::size_t n = size * count;
  if (n > kRealnameReplyLimit - body->bytes.size()) {
    body->over_cap = true;
    return 0;  // less than was given: libcurl stops with a write error
  }
  body->bytes.append(data, n);
  return n;
}

void respond(std::int64_t type, const json& message, GameWriter& writer, const std::string& login_text,
             const std::string& app_key) {
  const json response = sdk_pebble_realname_request(type, message, login_text, app_key);
  pebble_log(kRealnameCategory, "Pebble SDK prepared a real-name response.", response);
  const std::string text = response.dump();
  const auto outcome = writer.write_all(text);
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

struct RealnameJob {
  std::int64_t type = 0;
  json message;
  std::string login_text;
  std::string app_key;
};

}  // namespace

struct RealnameQueue::Shared {
  explicit Shared(std::shared_ptr<GameWriter> w) : writer(std::move(w)) {}
  std::shared_ptr<GameWriter> writer;
  std::mutex mutex;
  std::condition_variable room;
  std::deque<RealnameJob> waiting;
  bool responding = false;
};

namespace {

// The responder: answers the waiting requests one by one and ends when none is left.
void respond_in_order(std::shared_ptr<RealnameQueue::Shared> shared) {
  for (;;) {
    RealnameJob job;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->waiting.empty()) {
        shared->responding = false;
        return;
      }
      job = std::move(shared->waiting.front());
      shared->waiting.pop_front();
    }
    shared->room.notify_all();
    respond(job.type, job.message, *shared->writer, job.login_text, job.app_key);
  }
}

}  // namespace

RealnameQueue::RealnameQueue(std::shared_ptr<GameWriter> writer) : shared_(std::make_shared<Shared>(std::move(writer))) {}

// The responder keeps its own reference: waiting requests are still answered.
RealnameQueue::~RealnameQueue() = default;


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
  ReplyBody reply;
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A reply that announces a longer body is refused before its body is read.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kRealnameReplyLimit));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, settings.realname_connect_timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, settings.realname_timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // No answer head, the time limits ran out, an error status, a body over
  // the cap, cut off or other than the service's JSON object: the exchange
  // failed. A reply read as empty would tell the game the check went through.
  if (status < 200 || status > 299 || code != CURLE_OK || reply.over_cap) return failure_response(type);
  const json parsed = parse_reply(reply.bytes);
  if (!has_reply_shape(parsed)) return failure_response(type);
  return response_from_reply(type, parsed);
}

void RealnameQueue::dispatch(std::int64_t type, const json& message, PebbleLogBudget& lines) {
  RealnameJob job{type, message, {}, {}};
  auto& cell = pebble_state();
  if (auto guard = cell.lock.lock()) {
    job.login_text = cell.data.login_text;
    job.app_key = cell.data.app_key;
  }
  lines.write(kRealnameCategory, "Pebble SDK started a real-name request.",
             {{"request", shown_request(message)}, {"type", type}, {"uid", split_query_pairs(job.login_text, "uid")}});
  std::unique_lock lock(shared_->mutex);
  shared_->room.wait(lock, [&] { return shared_->waiting.size() < kRealnameWaitLimit || !shared_->responding; });
  shared_->waiting.push_back(std::move(job));
  if (shared_->responding) return;
  try {
    std::thread(respond_in_order, shared_).detach();
    shared_->responding = true;
  } catch (const std::exception& e) {
    shared_->waiting.pop_back();
    pebble_log(kRealnameCategory, "Pebble SDK could not start a real-name responder.", {{"error", e.what()}});
  }
}

}  // namespace vornw::shell
