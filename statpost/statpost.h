#pragma once
// The telemetry uploader: one Statpost object is one telemetry client bound to
// one environment (a base URL and a signing key). The class and both records
// are shared with the programs that link libStatpost.so, member for member.
//
// Members return booleans; errors of the JSON library (std::exception family)
// and of text conversion reach the caller. Every call is synchronous and runs
// on the caller's thread; one process-wide lock lets only one call into the
// library run at a time, so two threads may share an object.
//
// Settings, read from the environment when the library is loaded:
//   VORNW_STATPOST_TEST_URL, VORNW_STATPOST_TEST_KEY
//   VORNW_STATPOST_PRODUCTION_URL, VORNW_STATPOST_PRODUCTION_KEY
//     (else VORNW_TELEMETRY_ENDPOINT, VORNW_TELEMETRY_PRIVATE_KEY)
//   VORNW_STATPOST_SECONDARY_URL, VORNW_STATPOST_SECONDARY_KEY
//   VORNW_STATPOST_CA_FILE     certificates trusted for HTTPS (default: the system store)
//   VORNW_STATPOST_TIMEOUT_MS  connect and total time-out of a request (default 1000)
// The stores live under the program-data folder (platform/known_folders.h).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#define STATPOST_API __attribute__((visibility("default")))

enum class Environment : int {
  Test = 0,
  Production = 1,
  Secondary = 2,
};

struct Endpoint {
  std::string base_url;
  std::string sign_key;
};

// Filled by the launcher; read by Statpost::initialize and the record-form
// Statpost::ReportCustomEvent.
struct InitParams {
  std::int32_t game_id = 0;
  std::string channel;
  std::string event_name;
  std::string device_id;
  std::string device_model;
  std::int32_t height = 0;
  std::int32_t width = 0;
  std::string os;
  std::string os_version;
  std::int32_t spare1 = 0;
  std::string sdk_version;
  std::string manufacturer;
  std::string app_version;
  std::int64_t install_time = 0;
  std::int32_t spare2 = 0;
  std::string ram;
  std::string disk;
  std::int64_t client_time = 0;
  std::string account_id;
  std::string role_id;
  std::string role_lv;
  std::string uid;
  std::string guid;
  std::int32_t spare3 = 0;
};

// Filled by the flat interface; read by Statpost::initialize_new and kept as
// the object's current parameters.
struct NewInitParams {
  std::string appid;
  std::string channel;
  std::string event_name;
  std::string device_id;
  std::string device_model;
  std::int32_t height = 0;
  std::int32_t width = 0;
  std::string os;
  std::string os_version;
  std::int32_t spare1 = 0;
  std::string sdk_version;
  std::string manufacturer;
  std::string app_version;
  std::int64_t install_time = 0;
  std::int32_t spare2 = 0;
  std::string ram;
  std::string disk;
  std::string client_time;
  std::string account_id;
  std::string role_id;
  std::string role_lv;
  std::string uid;
  std::string guid;
  std::int32_t zone_offset = 0;
};

class STATPOST_API Statpost {
 public:
  // Takes the environment's base URL and signing key; an environment outside
  // the table writes "Invalid environment specified!" and uses Production.
  explicit Statpost(Environment environment);
  ~Statpost();
  Statpost(const Statpost& other);
  Statpost& operator=(const Statpost& other);
  // Moves the texts (the source's become empty) and copies `inited`.
  Statpost(Statpost&& other) noexcept;
  Statpost& operator=(Statpost&& other) noexcept;

  // Record-form initialisation ("sdk_init"). True when the service accepted
  // it; the token is then replaced. Does not mark the object initialised.
  bool initialize(InitParams& params);
  // App-id initialisation ("sdk_init"). True when accepted: the token and the
  // current parameters are replaced, the object is initialised and failed
  // events are sent again.
  bool initialize_new(NewInitParams& params);
  bool isInited();
  NewInitParams getCurrentInitParam();

  // Record-form custom event; `unused` is not read. Properties: empty gives
  // {}, a text that is not a JSON object or null is sent as "event_remark".
  bool ReportCustomEvent(std::string event_name, std::int64_t client_time, std::int32_t unused,
                         InitParams& params, std::string properties);
  // The record-form custom event kept in the failed-event store, unsent, for
  // a later resend (a caller whose service did not answer goes on without it).
  void KeepCustomEvent(std::string event_name, std::int64_t client_time, InitParams& params);
  // KeepCustomEvent for several events (name, client time), in one write of
  // the store.
  void KeepCustomEvents(const std::vector<std::pair<std::string, std::int64_t>>& events, InitParams& params);
  // JSON-form custom event; a rejected report is kept for a later resend.
  // Throws the JSON library's type error for properties that are not an
  // object or null.
  bool ReportCustomEvent(std::string event_name, nlohmann::json properties);
  // Account-property report; false without sending unless "oper_type" is a
  // number greater than 0. Throws the JSON library's error when "oper_type" is
  // missing or not a number.
  bool ReportAccountPropertyEvent(nlohmann::json properties);
  // Login report; the account id is not read.
  bool ReportLoginEvent(const std::string& account_id);
  bool ReportDeviceLocation(std::int32_t game_id, const std::string& channel,
                            const std::string& device_id, std::int32_t guid,
                            const std::string& user_location, std::int32_t client_time);

  // Public properties (kept in the user cache, merged into JSON-form reports).
  bool SetPubProperty(std::string text);
  // Throws the JSON library's error when the stored text is not a JSON object.
  bool DelPubProperty(const std::string& name);
  bool DelAllPubProperty();

  // Sends the kept failed events again; accepted ones leave the store.
  void reReportFailedEventData();

  // Posts the body to the URL and returns the reply text as it came (a
  // synthesised timeout reply when nothing arrived). `unused` is neither read
  // nor written. Throws the JSON library's error for invalid UTF-8 in the body.
  std::string SendHttpPostRequest(const std::string& url, const nlohmann::json& body,
                                  std::string& unused);

 private:
  static Endpoint getEndpoint(Environment environment);

  std::string base_url;
  std::string sign_key;
  std::string spare_text1;
  std::string spare_text2;
  std::string token;
  NewInitParams current_params;
  bool inited;
};
