/*
 * Sends the telemetry reports and keeps refused ones for later. An initialisation posts its body
 * and stores the upload token from the reply; reports are then built by the body functions, posted
 * through SendHttpPostRequest and judged by the reply's result number, where 0 means accepted.
 * Some refused reports go into the failed-event store, and a successful initialize_new, custom
 * event or account report sends that store again. The public members take the recursive library
 * lock, since they call one another and share the token, the current parameters and the store.
 */
#include "statpost/statpost.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "statpost/library_lock.h"
#include "statpost/settings.h"
#include "statpost/store.h"
#include "statpost/wire.h"

using nlohmann::json;
using namespace vornw::statpost;

namespace vornw::statpost {

// A local static, so the mutex exists as soon as someone asks for it. The process-wide Statpost
// object locks it in its constructor, while the library is still being loaded.
std::recursive_mutex& library_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace vornw::statpost

namespace {

// The upload token is a secret: diagnostic lines show this in its place.
constexpr std::string_view kHiddenToken = "(hidden)";

// Flushed after each line, so the text is visible at once even when the stream goes to a file or a
// pipe.
void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
void out_line(std::string_view text) { write_line(stdout, text); }
void err_line(std::string_view text) { write_line(stderr, text); }
void out_line(std::string_view a, std::string_view b) { out_line(std::string(a) + std::string(b)); }
void err_line(std::string_view a, std::string_view b) { err_line(std::string(a) + std::string(b)); }

// libcurl's global set-up, once per process; cleaned up when the library is unloaded.
class CurlGlobal {
 public:
  static void ensure() {
    // The local static makes the set-up run once, on the first request, and ties the clean-up to
    // the end of the process or the unloading of the library.
    static CurlGlobal global;
    (void)global;
  }
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }

 private:
  CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
  bool ok_;
};

// The service's replies are small JSON objects: a longer one is no reply.
constexpr std::size_t kMaxReplyBytes = 1u << 20;

// The flag tells a transfer that was stopped for its length from other failures, which libcurl's
// result alone would leave open.
struct ReplySink {
  std::string text;
  bool too_long = false;
};

// libcurl calls this for each piece of the body, which is not zero-terminated. Returning fewer
// bytes than were offered makes it abort the transfer. A reply of exactly 1048576 bytes still
// fits; one byte more ends it.
std::size_t append_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  if (sink.text.size() + size * count > kMaxReplyBytes) {
    sink.too_long = true;
    return 0;  // ends the transfer
  }
  sink.text.append(data, size * count);
  return size * count;
}

// Reads a reply; an unreadable one writes the standard line and gives none.
std::optional<Reply> read_or_report(const std::string& text, bool want_msg) {
  try {
    return read_reply(text, want_msg);
  } catch (const json::exception& e) {
    err_line("Error parsing JSON response: ", e.what());
    return std::nullopt;
  }
}

// The environment table, built once on first use.
const Endpoint* find_endpoint(Environment environment) {
  struct Table {
    Endpoint rows[3];
  };
  // Rows are picked by the numeric value of the environment, so their order has to follow the
  // enumeration.
  static const Table table = [] {
    const Settings& s = settings();
    return Table{{s.test, s.production, s.secondary}};
  }();
  const int index = static_cast<int>(environment);
  // A number cast to Environment can lie outside the table; the null result lets getEndpoint
  // choose the fallback.
  if (index < 0 || index > 2) return nullptr;
  return &table.rows[index];
}

// The resend pass reads "reportdata" and "reporturl" back by these names, so both places have to
// change together.
json failed_entry(const std::string& event_name, const json& body, const std::string& url) {
  return json{{"event_name", event_name}, {"reportdata", body}, {"reporturl", url}};
}

// Posts the body and reads the reply; none when it cannot be read.
std::optional<Reply> post(Statpost& self, const std::string& url, const json& body, bool want_msg) {
  std::string unused;
  return read_or_report(self.SendHttpPostRequest(url, body, unused), want_msg);
}

// Posts an "sdk_init" body: the accepted upload token, or none after the
// failure line.
std::optional<std::string> post_init(Statpost& self, const std::string& url, const json& body) {
  const auto reply = post(self, url, body, true);
  if (!reply) return std::nullopt;
  // A refusal is a readable reply with another result than 0; its error text goes into the line.
  if (reply->res != 0) {
    err_line("SDK initialization failed, error: ", reply->err);
    return std::nullopt;
  }
  // The token later becomes part of an HTTP header line, where a line break would end the header
  // early.
  if (has_control_chars(reply->msg)) {
    err_line("SDK initialization failed, error: the upload token holds control characters");
    return std::nullopt;
  }
  return reply->msg;
}

// After an accepted initialisation: the login report, when there is an
// account and a token.
void report_login_after_init(Statpost& self, const std::string& account_id, const std::string& token) {
  // The outcome only chooses the line written: a failed login report does not undo the
  // initialisation.
  if (account_id.empty() || token.empty()) return;
  out_line(self.ReportLoginEvent(account_id) ? "SDK BI_ACCOUNT_PROPERTY successfully!!!"
                                             : "SDK BI_ACCOUNT_PROPERTY failed !!!");
}

// Posts a report: true when accepted. A refused one writes "<what> failed,
// error: <ERR>" and, with `keep_as`, is kept under that event name for a
// later resend.
bool post_report(Statpost& self, const std::string& url, const json& body, std::string_view what,
                 const std::string* keep_as) {
  // An unreadable reply returns false without keeping the event. Only a reply that was read and
  // carries a result other than 0 leads to the store.
  const auto reply = post(self, url, body, false);
  if (!reply) return false;
  if (reply->res != 0) {
    out_line(std::string(what) + " failed, error: ", reply->err);
    if (keep_as) CUtils::Instance().AddFailedEvent(failed_entry(*keep_as, body, url));
    return false;
  }
  return true;
}

// Clears the resend flag when the pass ends, however it ends.
class ResendFlag {
 public:
  // Gives false when a pass is already running, and such a caller has to return without sending.
  // The flag is a plain bool because the pass holds the library lock.
  bool claim() {
    if (flag()) return false;
    flag() = true;
    claimed_ = true;
    return true;
  }
  ~ResendFlag() {
    // Only the object that claimed the flag clears it, so a nested attempt that was turned away
    // does not end the outer pass's claim.
    if (claimed_) flag() = false;
  }

 private:
  static bool& flag() {
    static bool value = false;
    return value;
  }
  bool claimed_ = false;
};

}  // namespace

// Only picks the address and the key. Nothing is sent until one of the initialise or report
// members is called.
Statpost::Statpost(Environment environment) : inited(false) {
  LibraryGuard guard(library_mutex());
  Endpoint endpoint = getEndpoint(environment);
  base_url = std::move(endpoint.base_url);
  sign_key = std::move(endpoint.sign_key);
}

Statpost::~Statpost() = default;

Statpost::Statpost(const Statpost& other) : inited(false) { *this = other; }

Statpost& Statpost::operator=(const Statpost& other) {
  LibraryGuard guard(library_mutex());
  if (this == &other) return *this;
  base_url = other.base_url;
  sign_key = other.sign_key;
  spare_text1 = other.spare_text1;
  spare_text2 = other.spare_text2;
  token = other.token;
  current_params = other.current_params;
  inited = other.inited;
  return *this;
}

Statpost::Statpost(Statpost&& other) noexcept : inited(false) { *this = std::move(other); }

// std::exchange leaves the source's texts definitely empty, which a plain string move does not
// promise.
Statpost& Statpost::operator=(Statpost&& other) noexcept {
  LibraryGuard guard(library_mutex());
  if (this == &other) return *this;
  base_url = std::exchange(other.base_url, {});
  sign_key = std::exchange(other.sign_key, {});
  spare_text1 = std::exchange(other.spare_text1, {});
  spare_text2 = std::exchange(other.spare_text2, {});
  token = std::exchange(other.token, {});
  // The record's own move: its texts move (and are left empty), its numbers are copied.
  current_params = std::move(other.current_params);
  inited = other.inited;
  return *this;
}

// A value outside the table writes a line and gets the production endpoint, so the caller always
// receives a row. The result is a copy.
Endpoint Statpost::getEndpoint(Environment environment) {
  if (const Endpoint* row = find_endpoint(environment)) return *row;
  err_line("Invalid environment specified!");
  return *find_endpoint(Environment::Production);
}

// Returns the body of the answer, or a made-up reply when the transfer failed without leaving any
// text. The HTTP status is not looked at: an error page counts as a finished transfer, and its
// body is read like any other reply.
std::string Statpost::SendHttpPostRequest(const std::string& url, const json& body,
                                          std::string& /*unused*/) {
  LibraryGuard guard(library_mutex());
  // libcurl does not copy the post fields, so this string has to live until the transfer is over.
  // It is made before the handle, so a body that cannot be serialised throws with nothing to
  // release.
  const std::string text = body.dump();
  ReplySink sink;
  std::string& reply = sink.text;
  CurlGlobal::ensure();
  CURL* handle = curl_easy_init();
  if (!handle) return reply;
  const Settings& s = settings();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_reply);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, s.timeout_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, s.timeout_ms);
  // Keeps libcurl from using signals for its time-outs, which would not suit a library inside a
  // program with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (!s.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, s.ca_file.c_str());

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (needs_authorization(body)) {
    const std::string authorization = "Authorization:BEARER" + token;
    // The list keeps its own copy of the line, so the local string may end here.
    headers = curl_slist_append(headers, authorization.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(code));
    std::fflush(stderr);
    // The first part of an overlong answer is dropped, so that it is not read as a reply. After
    // other failures, text that did arrive is returned as it is.
    if (sink.too_long) reply.clear();
    if (reply.empty()) reply = synthesised_reply();
  }
  // The handle refers to the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return reply;
}

// Sets the token only: the current parameters and the inited flag stay as they were, so isInited()
// does not turn true through this call.
bool Statpost::initialize(InitParams& params) {
  LibraryGuard guard(library_mutex());
  auto accepted = post_init(*this, base_url + std::string(kInitPath), init_record_body(params, sign_key));
  if (!accepted) return false;
  token = std::move(*accepted);
  report_login_after_init(*this, params.account_id, token);
  out_line("SDK initialized successfully, token: ", kHiddenToken);
  return true;
}

// A refused initialisation leaves the former token, parameters and flag untouched.
bool Statpost::initialize_new(NewInitParams& params) {
  LibraryGuard guard(library_mutex());
  auto accepted = post_init(*this, base_url + std::string(kInitPath), init_appid_body(params, sign_key));
  if (!accepted) return false;
  // Stored before the login report, because SendHttpPostRequest takes the token for the
  // authorization header from this member.
  token = std::move(*accepted);
  report_login_after_init(*this, params.account_id, token);
  current_params = params;
  inited = true;
  // Runs last, so that resent events go out with the new token. A login report refused a moment
  // ago may already be in the store and is then tried again here.
  reReportFailedEventData();
  return true;
}

bool Statpost::isInited() {
  LibraryGuard guard(library_mutex());
  return inited;
}

NewInitParams Statpost::getCurrentInitParam() {
  LibraryGuard guard(library_mutex());
  return current_params;
}

bool Statpost::ReportCustomEvent(std::string event_name, std::int64_t client_time,
                                 std::int32_t /*unused*/, InitParams& params,
                                 std::string properties) {
  // This overload takes identity and device data from the caller's record, not from the current
  // parameters. A refused event is not kept, hence the null pointer below; a caller who wants that
  // uses KeepCustomEvent.
  LibraryGuard guard(library_mutex());
  json props = record_event_properties(properties);
  set_identity_members(props, params.guid, params.role_id, params.role_lv, params.uid);
  const json body = record_event_body(event_name, client_time, params, std::move(props), sign_key);
  if (!post_report(*this, base_url + std::string(kReportPath), body, "SDK ReportCustomEvent", nullptr))
    return false;
  out_line("SDK ReportCustomEvent successfully, token: ", kHiddenToken);
  return true;
}

void Statpost::KeepCustomEvent(std::string event_name, std::int64_t client_time, InitParams& params) {
  KeepCustomEvents({{std::move(event_name), client_time}}, params);
}

void Statpost::KeepCustomEvents(const std::vector<std::pair<std::string, std::int64_t>>& events,
                                InitParams& params) {
  // Stores events without sending them. The bodies are built and signed as for a report with empty
  // properties, and a later resend pass posts them. All entries go to the store in one call.
  LibraryGuard guard(library_mutex());
  std::vector<json> entries;
  for (const auto& [event_name, client_time] : events) {
    json props = record_event_properties("");
    set_identity_members(props, params.guid, params.role_id, params.role_lv, params.uid);
    const json body = record_event_body(event_name, client_time, params, std::move(props), sign_key);
    entries.push_back(failed_entry(event_name, body, base_url + std::string(kReportPath)));
  }
  CUtils::Instance().AddFailedEvents(std::move(entries));
}

bool Statpost::ReportCustomEvent(std::string event_name, json properties) {
  LibraryGuard guard(library_mutex());
  const std::string client_time = MakeClientTimeText();
  CUtils& utils = CUtils::Instance();
  // The identity members go in before the public properties are merged, so the merge sees the
  // complete set.
  set_identity_members(properties, current_params.guid, current_params.role_id,
                       current_params.role_lv, current_params.uid);
  properties = utils.MergePubProps(std::move(properties));
  const std::string url = base_url + std::string(kReportPath);
  const json body = json_event_body(event_name, current_params.account_id, client_time,
                                    std::move(properties), sign_key);
  // Kept under its own name when refused, with the body and time of this attempt, so a resend
  // carries the original time.
  if (!post_report(*this, url, body, "SDK ReportCustomEvent", &event_name)) return false;
  out_line("SDK ReportCustomEvent successfully");
  // The service has just accepted a report, which makes this a good moment to send the kept ones.
  reReportFailedEventData();
  return true;
}

bool Statpost::ReportAccountPropertyEvent(json properties) {
  LibraryGuard guard(library_mutex());
  const std::string client_time = MakeClientTimeText();
  CUtils& utils = CUtils::Instance();
  // A missing "oper_type" reads as null: the library's type error, as for any
  // value that is no number.
  const json oper_type =
      properties.is_object() && properties.contains("oper_type") ? properties["oper_type"] : json();
  // For a value such as an array or a text, at() throws the type error. Null passes this line and
  // reaches read_int32 as a null oper_type.
  if (!properties.is_object() && !properties.is_null()) (void)properties.at("oper_type");
  const std::int32_t oper = read_int32(oper_type);
  // Zero is refused without a request, since it is the number the login report uses; the exported
  // account calls pass 1, 2 and 3.
  if (!properties.is_object() || !oper_type.is_number() || oper <= 0) return false;
  properties = utils.MergePubProps(std::move(properties));
  const std::string url = base_url + std::string(kReportPath);
  const json body = account_property_body(current_params.account_id, client_time,
                                          std::move(properties), sign_key);
  // Account reports have no event name of their own, so they are kept under this fixed one.
  const std::string keep_as(kAccountEvent);
  if (!post_report(*this, url, body, "SDK ReportCustomEvent", &keep_as)) return false;
  out_line("SDK ReportCustomEvent successfully");
  reReportFailedEventData();
  return true;
}

bool Statpost::ReportLoginEvent(const std::string& /*account_id*/) {
  LibraryGuard guard(library_mutex());
  const std::string client_time = MakeClientTimeText();
  CUtils& utils = CUtils::Instance();
  // The operation number 0 marks the login. The account itself is not put in here, as the
  // parameter is unused.
  json properties = utils.MergePubProps(json{{"oper_type", 0}});
  const std::string url = base_url + std::string(kLoginPath);
  const json body = login_body(client_time, std::move(properties), sign_key);
  const std::string keep_as(kAccountEvent);
  // No resend follows a success here; initialize_new starts one itself after its login report.
  if (!post_report(*this, url, body, "SDK ReportLoginEvent", &keep_as)) return false;
  out_line("SDK ReportLoginEvent successfully");
  return true;
}

bool Statpost::ReportDeviceLocation(std::int32_t game_id, const std::string& channel,
                                    const std::string& device_id, std::int32_t guid,
                                    const std::string& user_location, std::int32_t client_time) {
  LibraryGuard guard(library_mutex());
  const json body =
      location_body(game_id, channel, device_id, guid, user_location, client_time, sign_key);
  // A refused location is only reported to the caller and not kept.
  if (!post_report(*this, base_url + std::string(kLocationPath), body, "SDK ReportDeviceLocation", nullptr))
    return false;
  out_line("SDK ReportDeviceLocation successfully");
  return true;
}

// The text replaces the stored one without being checked; text that is no JSON shows up later,
// when DelPubProperty parses it.
bool Statpost::SetPubProperty(std::string text) {
  LibraryGuard guard(library_mutex());
  CUtils::Instance().SetPubPropText(std::move(text));
  return true;
}

bool Statpost::DelPubProperty(const std::string& name) {
  LibraryGuard guard(library_mutex());
  CUtils& utils = CUtils::Instance();
  // The stored text is parsed, changed and written back whole. Empty text does not parse, so with
  // no public properties set this throws.
  json pub = json::parse(WideToNarrow(utils.user_cache().cached_pubprop));
  // Erasing from a value that is not an object throws the library's type error.
  pub.erase(name);
  utils.SetPubPropText(pub.dump());
  return true;
}

bool Statpost::DelAllPubProperty() {
  LibraryGuard guard(library_mutex());
  CUtils::Instance().SetPubPropText(std::string());
  return true;
}

// Sends each kept event to the address stored with it. An entry is removed once the service
// answers 0; any other answer leaves it for the next pass. One entry's failure does not stop the
// others.
void Statpost::reReportFailedEventData() {
  LibraryGuard guard(library_mutex());
  ResendFlag flag;
  if (!flag.claim()) return;
  CUtils& utils = CUtils::Instance();
  // The loop walks over this local value, so removing entries from the store on the way does not
  // disturb it.
  const json store = utils.LoadFailedEvents();
  if (store.is_null() || store.empty() || !store.is_object()) return;
  // A removal that cannot be saved is one entry's error: the entry is gone
  // from memory and the pass goes on.
  for (const auto& [id, entry] : store.items()) {
    try {
      // An entry without a body can never be sent, so it is removed instead of being met again in
      // every pass.
      if (!entry.is_object() || !entry.contains("reportdata")) {
        utils.RemoveFailedEvent(id);
        continue;
      }
      const std::string url = entry.at("reporturl").get<std::string>();
      // Entries can come from an object with another base address. They are not sent, because the
      // request could carry this object's token.
      if (!is_under_base(url, base_url)) {
        // Never sent, so never removed by an answer: it goes now.
        err_line("Error : the stored report URL is not under the telemetry base URL");
        utils.RemoveFailedEvent(id);
        continue;
      }
      std::string unused;
      // The stored body goes out unchanged; only the headers are made anew. An answer that is not
      // JSON or has no "RES" throws, and the entry stays.
      const json reply = json::parse(SendHttpPostRequest(url, entry.at("reportdata"), unused));
      if (read_int32(reply.at("RES")) == 0) utils.RemoveFailedEvent(id);
    } catch (const std::exception& e) {
      // Guards against an exception with a null or empty text, so the line always names something.
      const char* what = e.what();
      err_line("Error : ", what && *what ? what : "Unknown exception");
    }
  }
}
