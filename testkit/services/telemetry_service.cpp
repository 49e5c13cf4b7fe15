/*
 * Plays the telemetry service: it takes each POST below its prefix, checks the body's exact bytes
 * as well as its content, and journals what it found before it answers. handle() parses the body,
 * and check() sorts it into a numbered kind and collects problems; the headers are checked after
 * that. A scripted fault may then supply the reply; otherwise a request with problems is refused
 * and the rest get RES 0. An accepted sdk_init also sets the token that later reports must carry,
 * so clients have to send init first. configure() resets this state under the mutex that handle()
 * uses.
 */
#include "testkit/services/telemetry_service.h"

#include <openssl/evp.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <map>
#include <thread>

#include "testkit/services/canonical_json.h"

namespace vornw::testkit {
namespace {

using nlohmann::json;

// The final slash counts. "/telemetry/auth/report" leaves "auth/report" and
// "/telemetry//auth/report" leaves "/auth/report", and check() treats these as two different
// requests.
constexpr const char* kTelemetryPrefix = "/telemetry/";

// Gives lowercase hex, two digits a byte, so the 16 digest bytes become 32 characters. The buffer
// has room for two digits and the terminating null.
std::string md5_hex(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  char buffer[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
    out += buffer;
  }
  return out;
}

enum class Type { Text, Integer, Object };

// A body's member set with each member's type, in key order.
using Members = std::map<std::string, Type>;

// Works on a copy, so the shared base sets stay unchanged. insert() keeps an entry that is already
// there: a name repeated in `more` wouldn't change its type.
Members with(Members members, std::initializer_list<Members::value_type> more) {
  members.insert(more);
  return members;
}

// The members both "sdk_init" forms share.
const Members kInitMembers = {
    {"account_id", Type::Text},      {"app_version", Type::Text},   {"channel", Type::Text},
    {"device_id", Type::Text},       {"device_model", Type::Text},  {"disk", Type::Text},
    {"event_name", Type::Text},      {"install_time", Type::Integer}, {"manufacturer", Type::Text},
    {"os", Type::Text},              {"os_version", Type::Text},    {"ram", Type::Text},
    {"report_server", Type::Integer}, {"sdk_version", Type::Text},  {"sign", Type::Text}};

// The members every report has.
const Members kReportMembers = {
    {"event_name", Type::Text}, {"properties", Type::Object}, {"sign", Type::Text}};

// Checks the exact member set and the members' types.
void check_members(const json& body, const Members& members, std::vector<std::string>& problems) {
  // Missing and mistyped members are reported first, then unexpected ones, each group in key
  // order. The order shows outside, as a refusal names only the first problem.
  for (const auto& [name, type] : members) {
    if (!body.contains(name)) {
      problems.push_back("missing " + name);
      // Indexing a const json object with an absent key is undefined, so a missing member must not
      // reach the lookup below.
      continue;
    }
    const json& v = body[name];
    const bool ok = (type == Type::Text && v.is_string()) ||
                    (type == Type::Integer && v.is_number_integer()) ||
                    (type == Type::Object && v.is_object());
    if (!ok) problems.push_back("wrong type of " + name);
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!members.count(it.key())) problems.push_back("unexpected " + it.key());
  }
}

// An absent or mistyped member reads as empty text, so the sign input can still be built;
// check_members() has reported the member itself.
std::string text(const json& body, const char* name) {
  return body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                       : std::string();
}
// The "?" stands in for a member that isn't an integer. A game_id sent as the text "100882" thus
// gives a wrong type and, with a sign made from the digits, a bad sign too.
std::string number(const json& body, const char* name) {
  return body.contains(name) && body[name].is_number_integer()
             ? std::to_string(body[name].get<std::int64_t>())
             : std::string("?");
}

// Two absent members compare as equal here; check_members() is what reports them as missing.
void check_normal_account(const json& body, std::vector<std::string>& problems) {
  if (text(body, "normal_account") != text(body, "account_id")) problems.push_back("bad normal_account");
}

void check_sign(const json& body, const std::string& input, std::vector<std::string>& problems) {
  if (text(body, "sign") != md5_hex(input)) problems.push_back("bad sign");
}

// json compares numbers by value, so 8.0 equals 8 here and only the type check tells them apart.
// The text "8" doesn't match.
void check_constant(const json& body, const char* name, const json& value,
                    std::vector<std::string>& problems) {
  if (!body.contains(name) || body[name] != value) problems.push_back(std::string("bad ") + name);
}

// regex_match has to cover the whole text, so the three millisecond digits are required and
// nothing may follow them. The expression is static because building it is costly.
bool is_time_text(const std::string& t) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  return std::regex_match(t, form);
}

// Looks only for these four names, so events may carry properties of their own. A value that isn't
// an object contains none of them and yields four problems.
void check_identity(const json& props, std::vector<std::string>& problems) {
  for (const char* name : {"guid", "role_id", "role_lv", "uid"}) {
    if (!props.contains(name) || !props[name].is_string()) {
      problems.push_back(std::string("properties lack ") + name);
    }
  }
}

class TelemetryService : public Service {
 public:
  std::string name() const override { return "telemetry"; }

  // Starts afresh: clearing the current token makes reports fail until the next init, and
  // generated tokens count from 1 again. A null section gives the defaults, among them an empty
  // key and a 3000 ms hold.
  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    sign_key_ = section.is_object() ? section.value("sign_key", "") : "";
    token_setting_ = section.is_object() && section.contains("token") ? section["token"] : json();
    shell_client_ = section.is_object() && section.value("client", "statpost") == "shell";
    hold_ms_ = section.is_object() ? section.value("hold_ms", 3000) : 3000;
    current_token_.reset();
    issued_ = 0;
  }

  void mount(ServiceHost& host) override {
    // Kept as a plain pointer and used by each request, so the host must outlive the handling of
    // requests.
    host_ = &host;
    host.post(std::string(kTelemetryPrefix) + ".*",
              [this](const httplib::Request& req, httplib::Response& res,
                     const std::string& listener) { handle(req, res, listener); });
  }

 private:
  // The request kind and its problems.
  int check(const std::string& path, const json& body, std::vector<std::string>& problems) {
    // The caller holds mutex_ while this runs, since the key and the client setting can be
    // replaced by configure(). Locking it again here would deadlock.
    const std::string key = sign_key_;
    if (path == "sdk_init") {
      // The presence of "appid" alone picks the form. That form signs appid, channel, device_id
      // and event_name; the other signs game_id in place of appid and adds client_time.
      const bool appid_form = body.contains("appid");
      if (appid_form) {
        check_members(body, with(kInitMembers, {{"appid", Type::Text}, {"client_time", Type::Text}}),
                      problems);
        check_sign(body,
                   text(body, "appid") + text(body, "channel") + text(body, "device_id") +
                       text(body, "event_name") + key,
                   problems);
      } else {
        check_members(body,
                      with(kInitMembers, {{"client_time", Type::Integer},
                                          {"game_id", Type::Integer},
                                          {"normal_account", Type::Text}}),
                      problems);
        check_normal_account(body, problems);
        check_sign(body,
                   number(body, "game_id") + text(body, "channel") + text(body, "device_id") +
                       text(body, "event_name") + number(body, "client_time") + key,
                   problems);
      }
      // The two clients report different machine values, so the expected constants follow the
      // scenario's "client" setting.
      if (shell_client_) {
        check_constant(body, "disk", "unknown", problems);
        check_constant(body, "ram", "unknown", problems);
        check_constant(body, "device_model", "Windows", problems);
        check_constant(body, "manufacturer", "Intel", problems);
        check_constant(body, "sdk_version", "1.0", problems);
      } else {
        check_constant(body, "disk", "30/200", problems);
        check_constant(body, "ram", "1.2/4", problems);
      }
      check_constant(body, "report_server", 1, problems);
      return appid_form ? 2 : 1;
    }
    if (path == "auth/report") {
      // Two report forms share this path and are told apart by the type of client_time:
      // 1700000000000 is kind 3, "2024-05-01 09:04:05.007" goes on to kinds 4 and 5. Only kind 3
      // has the time in its sign.
      if (body.contains("client_time") && body["client_time"].is_number_integer()) {
        check_members(body,
                      with(kReportMembers, {{"account_id", Type::Text},
                                            {"client_time", Type::Integer},
                                            {"normal_account", Type::Text},
                                            {"zone_offset", Type::Integer}}),
                      problems);
        check_normal_account(body, problems);
        check_sign(body, text(body, "event_name") + number(body, "client_time") + key, problems);
        check_constant(body, "zone_offset", 8, problems);
        if (body.contains("properties")) check_identity(body["properties"], problems);
        return 3;
      }
      check_members(body,
                    with(kReportMembers, {{"account_id", Type::Text},
                                          {"client_time", Type::Text},
                                          {"zone_offset", Type::Integer}}),
                    problems);
      check_sign(body, text(body, "event_name") + key, problems);
      check_constant(body, "zone_offset", 8, problems);
      if (!is_time_text(text(body, "client_time"))) problems.push_back("bad client_time");
      const json props = body.value("properties", json::object());
      if (text(body, "event_name") == "BI_ACCOUNT_PROPERTY") {
        // The library reports account properties (1 and up); the shell also
        // reports its login as 0.
        const double lowest = shell_client_ ? 0 : 1;
        // The order of the tests matters: get<double>() would throw on a value that isn't a
        // number. An oper_type of 0 passes for the shell client and fails for the other.
        if (!props.contains("oper_type") || !props["oper_type"].is_number() ||
            props["oper_type"].get<double>() < lowest) {
          problems.push_back("bad oper_type");
        }
        return 5;
      }
      if (!shell_client_) check_identity(props, problems);
      return 4;
    }
    // Reached with a doubled slash after the prefix. This form has no account_id or zone_offset,
    // and its oper_type must be 0.
    if (path == "/auth/report") {
      check_members(body, with(kReportMembers, {{"client_time", Type::Text}}), problems);
      check_constant(body, "event_name", "BI_ACCOUNT_PROPERTY", problems);
      check_sign(body, std::string("BI_ACCOUNT_PROPERTY") + key, problems);
      if (!is_time_text(text(body, "client_time"))) problems.push_back("bad client_time");
      const json props = body.value("properties", json::object());
      if (!props.contains("oper_type") || props["oper_type"] != 0)
        problems.push_back("bad oper_type");
      return 6;
    }
    // Here guid is an integer and part of the sign, unlike the textual guid among the report
    // properties.
    if (path == "/vornw/user/location") {
      check_members(body,
                    {{"channel", Type::Text},
                     {"client_time", Type::Integer},
                     {"device_id", Type::Text},
                     {"game_id", Type::Integer},
                     {"guid", Type::Integer},
                     {"sign", Type::Text},
                     {"user_location", Type::Text}},
                    problems);
      check_sign(body,
                 number(body, "game_id") + text(body, "channel") + text(body, "device_id") +
                     number(body, "guid") + text(body, "user_location") +
                     number(body, "client_time") + key,
                 problems);
      return 7;
    }
    // Kind 0 also stands for a body that isn't an object, for which check() isn't called; the
    // problem text tells the two apart.
    problems.push_back("unknown path");
    return 0;
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::string& listener) {
    // How many requests are being handled at once, this one included.
    struct InFlight {
      // The destructor lowers the count on every return, and requests held by a delay or a stall
      // stay counted meanwhile. `now` is the count at arrival: the second of two overlapping
      // requests records 2.
      std::atomic<int>& count;
      int now;
      explicit InFlight(std::atomic<int>& c) : count(c), now(++c) {}
      ~InFlight() { --count; }
    } in_flight(in_flight_);
    std::string path = req.path.substr(std::string(kTelemetryPrefix).size());
    // The marker is removed before the checks, so "blackhole/sdk_init" is checked as a normal
    // "sdk_init".
    const bool black_hole = path.starts_with("blackhole/");
    if (black_hole) path = path.substr(std::string("blackhole/").size());
    json entry = {{"service", "telemetry"},
                  {"listener", listener},
                  {"method", req.method},
                  {"path", req.path},
                  {"sub_path", path},
                  {"body", req.body},
                  {"host", req.get_header_value("Host")},
                  {"content_type", req.get_header_value("Content-Type")}};
    entry["authorization"] =
        req.has_header("Authorization") ? json(req.get_header_value("Authorization")) : json();

    std::vector<std::string> problems;
    // With exceptions turned off, malformed text gives a discarded value instead of a throw and
    // can still be journaled.
    json body = json::parse(req.body, nullptr, false);
    std::optional<std::string> event_name;
    int kind = 0;
    // One lock spans the body checks and the token comparison, so a new scenario can't change the
    // key or token between them.
    std::unique_lock lock(mutex_);
    if (body.is_discarded() || !body.is_object()) {
      problems.push_back("body is not a JSON object");
    } else {
      // Writing the parsed body again and comparing bytes finds blanks and unsorted keys, and also
      // a repeated key, which parsing folds into one.
      if (canonical_json(body) != req.body) problems.push_back("body is not in compact key order");
      if (body.contains("event_name") && body["event_name"].is_string())
        event_name = body["event_name"].get<std::string>();
      kind = check(path, body, problems);
    }
    if (req.get_header_value("Content-Type") != "application/json")
      problems.push_back("bad content type");
    // The event name, not the path, decides whether a token is wanted. With no token issued yet,
    // whatever isn't an init gets "bad authorization".
    const bool is_init = event_name && *event_name == "init";
    if (is_init) {
      if (req.has_header("Authorization")) problems.push_back("authorization on init");
    } else if (!current_token_ ||
               req.get_header_value("Authorization") != "BEARER" + *current_token_) {
      problems.push_back("bad authorization");
    }
    // Released before the waits below. Holding it through a stall would block other requests and
    // configure(), through which a new scenario arrives.
    lock.unlock();
    entry["kind"] = kind;
    entry["in_flight"] = in_flight.now;
    entry["event_name"] = event_name ? json(*event_name) : json();
    entry["problems"] = problems;

    // Such a request takes no fault, so it doesn't use up skip or times counts. Its problems go to
    // the journal only; the client gets an empty 204 after the hold.
    if (black_hole) {
      entry["black_hole"] = true;
      host_->journal(entry);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms()));
      res.status = 204;
      return;
    }
    // Requests with problems take faults as well, so they count towards skip and times. The
    // fault's index is journaled before its delay starts.
    auto fault = host_->take_fault(name(), {path, event_name});
    entry["fault"] = fault ? json((*fault)["index"]) : json();
    host_->journal(entry);
    if (fault) {
      ServiceHost::delay(*fault);
      // An "accept" fault returns false and falls through to the normal answer, problems included;
      // its msg and omit_msg still shape the reply below.
      if (ServiceHost::answer_fault(*fault, res)) return;
    }

    if (!problems.empty()) {
      res.set_content(json{{"ERR", "request refused: " + problems.front()}, {"RES", 1001}}.dump(),
                      "application/json");
      return;
    }
    json reply = {{"RES", 0}};
    if (path == "sdk_init") {
      // The token setting is read only now, after a possible delay, so a scenario that was
      // replaced during the wait decides the token. The counter moves only when no textual token
      // is set: "tok-1", then "tok-2".
      lock.lock();
      std::string token = token_setting_.is_string() ? token_setting_.get<std::string>()
                                                     : "tok-" + std::to_string(++issued_);
      json msg = token;
      if (fault && fault->contains("msg")) msg = (*fault)["msg"];
      if (!(fault && fault->value("omit_msg", false))) reply["MSG"] = msg;
      // The token becomes current even if omit_msg left it out of the reply. A msg that isn't text
      // is sent as it is and leaves the earlier token in force.
      if (msg.is_string()) current_token_ = msg.get<std::string>();
      lock.unlock();
    }
    res.set_content(reply.dump(), "application/json");
  }

  // Takes the lock itself, so it may be called only after handle() has released it; std::mutex
  // can't be locked twice by one thread.
  int hold_ms() {
    std::lock_guard lock(mutex_);
    return hold_ms_;
  }

  ServiceHost* host_ = nullptr;
  bool shell_client_ = false;
  int hold_ms_ = 3000;
  std::atomic<int> in_flight_{0};
  // Guards the settings and token state that configure() replaces. host_ is set when mounting, and
  // in_flight_ is atomic and needs no lock.
  std::mutex mutex_;
  std::string sign_key_;
  json token_setting_;
  std::optional<std::string> current_token_;
  int issued_ = 0;
};

}  // namespace

// The class sits in an unnamed namespace, so other source files can create it only through this
// function.
std::unique_ptr<Service> make_telemetry_service() { return std::make_unique<TelemetryService>(); }

}  // namespace vornw::testkit
