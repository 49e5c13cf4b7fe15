// The flat interface over the process-wide Statpost object.
#include <ctime>
#include <exception>
#include <string>

#include "statpost/library_lock.h"
#include "statpost/statpost.h"
#include "statpost/statpost_c.h"
#include "statpost/store.h"

using nlohmann::json;
using namespace vornw::statpost;

namespace {

// Built when the library is loaded.
Statpost g_statpost(Environment::Production);

// Null and empty text become the same empty string, so the exported functions need only one check
// for both.
std::string text_of(const char* text) { return text ? std::string(text) : std::string(); }

// Runs the body under the library lock; any error becomes 118.
template <class F>
std::int32_t guarded(F&& body) {
  // No exception may leave through the C interface. The lock is taken inside the try block, so a
  // failure to lock gives 118 as well. The body may call Statpost members that lock again, since
  // the mutex is recursive.
  try {
    LibraryGuard guard(library_mutex());
    return body();
  } catch (...) {
    return 118;
  }
}

// Shared path of the three account calls, which differ in their operation number and their error
// codes. Text that is not JSON throws in the parse and ends as 118, not as one of the two codes
// passed in.
std::int32_t account_property(const char* properties, int oper_type, std::int32_t empty_code,
                              std::int32_t failed_code) {
  return guarded([&]() -> std::int32_t {
    if (!g_statpost.isInited()) return 105;
    const std::string text = text_of(properties);
    if (text.empty()) return empty_code;
    json value = json::parse(text);
    // Replaces any oper_type the caller supplied: {"vip":3} sent through setAccountProperty
    // becomes {"vip":3,"oper_type":1}. JSON that is neither an object nor null throws here and
    // gives 118.
    value["oper_type"] = oper_type;
    return g_statpost.ReportAccountPropertyEvent(std::move(value)) ? 100 : failed_code;
  });
}

}  // namespace

extern "C" {

std::int32_t init_fwsdk(const char* app_id) {
  return guarded([&]() -> std::int32_t {
    const std::string appid = text_of(app_id);
    if (appid.empty()) return 101;
    CUtils& utils = CUtils::Instance();
    // Saved before the service is asked, so the application id stays in the cache even when the
    // initialisation ends with 102.
    utils.user_cache().cached_appid = NarrowToWide(appid);
    utils.user_cache().Save();

    NewInitParams params;
    params.appid = appid;
    // For the id "82" the channel is "vorn_platform_82".
    params.channel = "vorn_platform_" + appid;
    params.event_name = "init";
    params.zone_offset = 8;
    params.device_id = WideToNarrow(utils.user_cache().cached_guid);
    params.device_model = "Windows";
    params.os = "PC";
    params.os_version = "Windows";
    params.sdk_version = "1.0";
    params.manufacturer = "Intel";
    params.app_version = "1.0.0";
    params.install_time = static_cast<std::int64_t>(std::time(nullptr));
    params.ram = "1.2/4";
    params.disk = "30/200";
    params.client_time = MakeClientTimeText();
    // No desktop is queried here: the resolution is never sent.
    params.width = 0;
    params.height = 0;
    return g_statpost.initialize_new(params) ? 100 : 102;
  });
}

// Logging in repeats the initialisation with the account id added; initialize_new then sends the
// login report itself. The parameters are a copy, so after a refusal (104) the object keeps its
// former ones, while the cached account is already the new one.
std::int32_t login(const char* account_id) {
  return guarded([&]() -> std::int32_t {
    if (!g_statpost.isInited()) return 105;
    const std::string account = text_of(account_id);
    if (account.empty()) return 103;
    CUtils& utils = CUtils::Instance();
    utils.user_cache().cached_accid = NarrowToWide(account);
    utils.user_cache().Save();
    NewInitParams params = g_statpost.getCurrentInitParam();
    params.account_id = account;
    return g_statpost.initialize_new(params) ? 100 : 104;
  });
}

std::int32_t eventReport(const char* event_name, const char* properties) {
  return guarded([&]() -> std::int32_t {
    if (!g_statpost.isInited()) return 105;
    const std::string name = text_of(event_name);
    if (name.empty()) return 106;
    // Null or empty properties do not parse and give 118; a caller without properties has to pass
    // "{}".
    json value = json::parse(text_of(properties));
    return g_statpost.ReportCustomEvent(name, std::move(value)) ? 100 : 107;
  });
}

std::int32_t setAccountProperty(const char* properties) {
  return account_property(properties, 1, 108, 109);
}

std::int32_t changeAccountProperty(const char* properties) {
  return account_property(properties, 2, 110, 111);
}

std::int32_t setAccountOnce(const char* properties) {
  return account_property(properties, 3, 105, 113);
}

// The text is stored as it comes, without being parsed here, and no initialisation is needed
// first.
std::int32_t setSuperProperties(const char* properties) {
  return guarded([&]() -> std::int32_t {
    const std::string text = text_of(properties);
    if (text.empty()) return 114;
    return g_statpost.SetPubProperty(text) ? 100 : 113;
  });
}

// Removing a name that is not among the stored properties still gives 100. Stored text that is no
// JSON object makes the removal throw, which gives 118.
std::int32_t delSuperPropertyByName(const char* name) {
  return guarded([&]() -> std::int32_t {
    if (!g_statpost.isInited()) return 105;
    const std::string key = text_of(name);
    if (key.empty()) return 116;
    return g_statpost.DelPubProperty(key) ? 100 : 117;
  });
}

// Goes straight to the store and so works before an initialisation too.
std::int32_t delAllSuperProperties(void) {
  return guarded([&]() -> std::int32_t {
    CUtils::Instance().SetPubPropText(std::string());
    return 100;
  });
}

std::int32_t HelloWorldIn(const char* text) {
  return guarded([&]() -> std::int32_t {
    const std::string copy = text_of(text);
    (void)copy;
    return 100;
  });
}

// Takes a C++ string by reference despite the C linkage, so the caller must be built with a
// compatible C++ standard library. The text is appended to what the string already holds.
std::int32_t HelloWorld(std::string& text) {
  return guarded([&]() -> std::int32_t {
    text += "1234dddd56";
    return 100;
  });
}

}  // extern "C"
