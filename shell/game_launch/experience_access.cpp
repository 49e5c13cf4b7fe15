/*
 * Asks an HTTP service whether an account may play and turns its answer into a Status.
 * check_experience_access settles the local questions first (program folder, blank account, test
 * or live endpoint), then has ask_service make one blocking curl GET, and finally judges the HTTP
 * status together with the JSON body. Transport failures and unparsable bodies return their own
 * texts; a parsed answer that does not pass is logged and gets the single denial text. Nothing is
 * kept between calls except libcurl's global initialisation.
 */
#include "shell/game_launch/experience_access.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/env_settings.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/linknode/linknode.h"

namespace vornw::shell {
namespace {

using nlohmann::json;

constexpr const char* kAccessCategory = "runtime.launch.experience_access";
constexpr const char* kDeniedText = "您暂时没有体验服权限，请重新选择大区再运行游戏。";

// The function-local static in ask_service builds this once, before the first handle is made;
// concurrent first calls wait until it is ready.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl may deliver a body in several pieces, so each is appended; returning any other count
// than the one received would abort the transfer with a write error.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Reply {
  long status = 0;
  std::string body;
};

// One GET with the account id in the query and the bearer token.
Result<Reply> ask_service(const std::string& endpoint, std::string_view account_id,
                          const ExperienceAccessSettings& settings) {
  static CurlGlobal global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("无法创建体验服权限校验请求：curl_easy_init");
  // A missing or empty token ends the check before any traffic, so no request goes out with a
  // blank bearer value.
  if (!settings.token || settings.token->empty()) return fail("无法创建体验服权限校验请求：未设置访问令牌");
  // Escaping keeps the id inside its parameter: "a&b" is sent as accountId=a%26b. A length of 0
  // would make curl call strlen on the view's data; the caller's blank check rules that out.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(curl.get(), account_id.data(), static_cast<int>(account_id.size())), curl_free);
  if (!escaped) return fail("无法创建体验服权限校验请求：curl_easy_escape");
  const std::string url = endpoint + "?accountId=" + escaped.get();
  const std::string header = "Authorization: BEARER " + *settings.token;
  // curl keeps only the pointer to this list, so it has to live until curl_easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, header.c_str()),
                                                                     curl_slist_free_all);
  if (!headers) return fail("无法创建体验服权限校验请求：curl_slist_append");

  Reply reply;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status comes back as the answer and fails the 2xx test in
  // the caller.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (settings.ca_file && !settings.ca_file->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  const CURLcode sent = curl_easy_perform(c);
  if (sent != CURLE_OK) {
    // curl can fail without filling the buffer, so the generic text for the code stands in.
    const std::string cause = error[0] ? std::string(error) : std::string(curl_easy_strerror(sent));
    return fail("体验服权限校验失败，请稍后重试：" + cause);
  }
  // HTTP errors are not curl errors here: a 403 arrives with CURLE_OK and is left to the caller to
  // judge.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

ExperienceAccessSettings ExperienceAccessSettings::from_environment() {
  ExperienceAccessSettings set;
  set.access_host = env_text_or("VORNW_EXPERIENCE_ACCESS_HOST", "activity.vorn.net");
  set.test_host = env_text_or("VORNW_EXPERIENCE_TEST_HOST", "activity-test.vorn.net");
  set.token = env_text("VORNW_EXPERIENCE_ACCESS_TOKEN");
  set.ca_file = env_text("VORNW_EXPERIENCE_ACCESS_CA_FILE");
  return set;
}

Status check_experience_access(const ExperienceAccessSettings& settings, std::string_view account_id) {
  auto program = program_dir();
  if (!program) return fail(program.error());
  // Trimming serves this test only; the id is sent and logged as it was given.
  if (trim_unicode(account_id).empty()) return fail("无法核验体验服权限：当前账号 ID 为空，请重新登录。");
  const auto test_value = read_linknode_value(*program / "linknode.cfg", "test");
  // A missing or unreadable value counts as live mode; " 1 " still selects the test host.
  const bool test_mode = test_value && trim_unicode(*test_value) == "1";
  const std::string endpoint = test_mode ? "http://" + *settings.test_host + "/activity/cases2025/checkin/check"
                                         : "https://" + *settings.access_host + "/cases2025/checkin/check";
  auto reply = ask_service(endpoint, account_id, settings);
  if (!reply) return fail(reply.error());

  json body;
  try {
    // Parsing comes before the status check, so a 502 with an HTML page yields the
    // invalid-response text, not the denial.
    body = json::parse(reply->body);
  } catch (const json::exception& e) {
    return fail(std::string("体验服权限接口响应无效：") + e.what());
  }
  // A body that is no object, or has no code, becomes null, which fails the number tests below and
  // is logged as null.
  const json code = body.is_object() && body.contains("code") ? body["code"] : json(nullptr);
  // The type is checked as well as the value: 1 passes, while "1", 1.0 and true do not.
  const bool integer_one = (code.is_number_unsigned() && code.get<std::uint64_t>() == 1) ||
                           (code.is_number_integer() && code.get<std::int64_t>() == 1);
  const bool passed = reply->status >= 200 && reply->status <= 299 && integer_one;
  write_log(passed ? DiagnosticLogLevel::Info : DiagnosticLogLevel::Warning, kAccessCategory,
            passed ? "体验服权限校验通过。" : "体验服权限校验未通过。",
            json{{"account_id", std::string(account_id)},
                 {"http_status", reply->status},
                 {"code", code},
                 {"test_mode", test_mode}});
  if (!passed) return fail(kDeniedText);
  return {};
}

}  // namespace vornw::shell
