/*
 * Answers requests below one URL prefix as a test double, checking each against a table of
 * expected members and recomputing its signature from configured keys. The handler collects
 * problems first, journals them, and only then replies with a scripted fault, a page, a refusal or
 * the configured message. The settings are shared between configuration and request handling under
 * one mutex, which the checking helpers expect to be held already. Mounting must come before the
 * first request, because it stores the host used for faults and journaling.
 */
#include "testkit/services/account_sdk_service.h"

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "testkit/services/canonical_json.h"

namespace vornw::testkit {
namespace {

using nlohmann::json;

constexpr const char* kAccountPrefix = "/account/";

// MD5 over the parts in order, as lower-case hexadecimal.
std::string digest_of(std::initializer_list<std::string> parts) {
  // The parts are hashed back to back, with no separator added, so callers pass any separators
  // themselves, as the role query does with "&sec=".
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, out, &size);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Two digits and the terminating zero; byte 10 becomes "0a".
    char two[3];
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

// Number means an integer: 82 passes, 82.0 is reported as a wrong type.
enum class Kind { Text, Number };
using Shape = std::map<std::string, Kind>;

// Exact member set per path. The handler also uses the keys to recognise the POST paths, so a new
// entry needs its own branch in check_body; otherwise its signature is computed by the final else
// there.
const std::map<std::string, Shape> kBodies = {
    {"sdk/MeXg2bp", {{"MerId", Kind::Text}, {"MobileStr", Kind::Text}, {"SType", Kind::Text}, {"Sign", Kind::Text}}},
    {"sdk/v2/captcha.login",
     {{"MerId", Kind::Text}, {"Phone", Kind::Text}, {"Captcha", Kind::Text}, {"DeviceCode", Kind::Text},
      {"Sign", Kind::Text}, {"InnerSource", Kind::Text}}},
    {"sdk/v2/normal.login",
     {{"MerId", Kind::Text}, {"AccountName", Kind::Text}, {"Password", Kind::Text}, {"Key", Kind::Number},
      {"DeviceCode", Kind::Text}, {"Sign", Kind::Text}, {"GameID", Kind::Number}, {"InnerSource", Kind::Text}}},
    {"sdk/mini/client/usrlogin.pebble",
     {{"MerId", Kind::Text}, {"LoginResult", Kind::Text}, {"DeviceCode", Kind::Text}, {"Sign", Kind::Text}}},
    {"sdk/checkoutpaylimit", {{"MerId", Kind::Text}, {"AccountName", Kind::Text}, {"Sign", Kind::Text}}},
};

std::string s(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}
// Gives the integer as decimal text, the form in which it enters a digest; a missing or
// non-integer member gives an empty string instead of throwing.
std::string n(const json& body, const char* key) {
  return body.contains(key) && body[key].is_number_integer() ? std::to_string(body[key].get<long long>()) : "";
}

class AccountSdkService : public Service {
 public:
  std::string name() const override { return "account_sdk"; }

  void configure(const json& section) override {
    // Guards against a request being checked while the settings are replaced.
    std::lock_guard lock(mutex_);
    section_ = section.is_object() ? section : json::object();
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    auto handler = [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
      handle(req, res, listener);
    };
    // Both methods share one handler, so that a known path called with the wrong method is still
    // journaled, with "expected POST" or "expected GET".
    host.post(std::string(kAccountPrefix) + ".*", handler);
    host.get(std::string(kAccountPrefix) + ".*", handler);
  }

 private:
  // Takes no lock: the caller holds mutex_, which is not recursive, so locking here would
  // deadlock.
  std::string setting(const char* key) {
    return section_.contains(key) && section_[key].is_string() ? section_[key].get<std::string>() : "";
  }

  // Works in two stages, form and then values. The order of the checks matters, since the refusal
  // text quotes only the first problem.
  void check_body(const std::string& path, const httplib::Request& req, std::vector<std::string>& problems) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends in the same refusal as an array.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      problems.push_back("body is not a JSON object");
      return;
    }
    // Compares byte for byte with the re-serialised body: {"b":1,"a":2} fails because the
    // canonical form is {"a":2,"b":1}. A repeated key fails too, as parsing keeps one.
    if (canonical_json(body) != req.body) problems.push_back("body not in sorted compact form");
    if (req.get_header_value("Content-Type") != "application/json") problems.push_back("bad content type");
    const Shape& shape = kBodies.at(path);
    for (const auto& [key, kind] : shape) {
      if (!body.contains(key)) {
        problems.push_back("missing " + key);
      } else if ((kind == Kind::Text && !body[key].is_string()) ||
                 (kind == Kind::Number && !body[key].is_number_integer())) {
        problems.push_back("wrong type of " + key);
      }
    }
    for (auto it = body.begin(); it != body.end(); ++it)
      if (!shape.count(it.key())) problems.push_back("unexpected " + it.key());
    // The value checks below rely on a complete, correctly typed body; reading body["Key"] from a
    // const object without that member would be undefined behaviour.
    if (!problems.empty()) return;
    const std::string mer = setting("merchant_id"), key = setting("signing_key");
    if (s(body, "MerId") != mer) problems.push_back("bad MerId");
    std::string expected;
    if (path == "sdk/MeXg2bp") {
      // Uses the configured merchant and the literal type instead of the body's, so a wrong SType
      // is reported separately from a wrong Sign.
      expected = digest_of({mer, s(body, "MobileStr"), "PHONELOGIN", key});
      if (s(body, "SType") != "PHONELOGIN") problems.push_back("bad SType");
    } else if (path == "sdk/v2/captcha.login") {
      expected = digest_of({mer, s(body, "Phone"), s(body, "DeviceCode"), "82", key});
    } else if (path == "sdk/v2/normal.login") {
      expected = digest_of({mer, s(body, "AccountName"), s(body, "Password"), n(body, "Key"), s(body, "DeviceCode"),
                            "82", key});
      if (n(body, "GameID") != "82") problems.push_back("bad GameID");
      const long long k = body["Key"].get<long long>();
      // Exactly four digits: 1000 and 9999 pass, 999 and 10000 do not.
      if (k < 1000 || k > 9999) problems.push_back("Key out of range");
    } else if (path == "sdk/mini/client/usrlogin.pebble") {
      expected = digest_of({mer, s(body, "LoginResult"), s(body, "DeviceCode"), key});
    } else {
      // Reached for sdk/checkoutpaylimit, whose digest leaves out the merchant.
      expected = digest_of({s(body, "AccountName"), key});
    }
    if (s(body, "Sign") != expected) problems.push_back("bad Sign");
  }

  void check_role_query(const httplib::Request& req, std::vector<std::string>& problems) {
    const std::string msg = req.get_param_value("msg");
    if (msg.empty()) problems.push_back("missing msg");
    // For msg "hi" the digest covers "msg=hi&sec=" followed by the key.
    if (req.get_param_value("sig") != digest_of({"msg=", msg, "&sec=", setting("role_query_key")}))
      problems.push_back("bad sig");
    if (req.get_param_value("gameid").empty() || req.get_param_value("userid").empty())
      problems.push_back("missing gameid or userid");
    if (!req.body.empty()) problems.push_back("body on GET");
  }

  json default_msg(const std::string& path) {
    if (section_.contains("msg") && section_["msg"].contains(path)) return section_["msg"][path];
    // The search is case-sensitive and covers the whole path, so sdk/v2/captcha.login gets
    // "tok-sdk/v2/captcha.login" while sdk/MeXg2bp gets an empty object.
    if (path.find("login") != std::string::npos) return {{"AccessToken", "tok-" + path}, {"AccountID", "acc-1"}};
    return json::object();
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::string& listener) {
    const std::string path = req.path.substr(std::string(kAccountPrefix).size());
    json entry = {{"service", "account_sdk"}, {"listener", listener}, {"method", req.method},
                  {"path", req.path},          {"sub_path", path},     {"body", req.body},
                  {"query", json::object()},   {"user_agent", req.get_header_value("User-Agent")}};
    for (const auto& [k, v] : req.params) entry["query"][k] = v;
    std::vector<std::string> problems;
    // A unique_lock, because it is released before any fault delay; a slow scripted answer then
    // does not hold up other requests.
    std::unique_lock lock(mutex_);
    const bool is_page = path == "sdk/snsLogin" || path == "views/rspassword.jsp" ||
                         path == "passport/views/register.jsp";
    if (kBodies.count(path)) {
      if (req.method != "POST") problems.push_back("expected POST");
      else check_body(path, req, problems);
    } else if (path == "api/query/role") {
      if (req.method != "GET") problems.push_back("expected GET");
      else check_role_query(req, problems);
    } else if (!is_page) {
      problems.push_back("unknown path");
    }
    // Copied while the lock is held, since the settings may change once it is released.
    json msg = default_msg(path);
    lock.unlock();
    entry["problems"] = problems;
    // Faults are taken for refused requests too, and the entry is written before the delay, so the
    // journal names the fault even if the normal answer never follows.
    auto fault = host_->take_fault(name(), {path, std::nullopt});
    entry["fault"] = fault ? json((*fault)["index"]) : json();
    host_->journal(entry);
    if (fault) {
      ServiceHost::delay(*fault);
      // When this returns false, the request goes on to its normal answer after the delay.
      if (ServiceHost::answer_fault(*fault, res)) return;
    }
    if (is_page) {
      // One line that says what the page stands for, so that a window showing it is not taken for a fault.
      const char* what = path == "sdk/snsLogin"            ? "测试替身：账号 SDK 的 QQ / 微信扫码登录页（此处不显示二维码）"
                         : path == "views/rspassword.jsp" ? "测试替身：账号 SDK 的找回密码页"
                                                          : "测试替身：账号 SDK 的注册页";
      res.set_content(std::string("<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>") + what +
                          "</title><body style=\"font:16px sans-serif;margin:24px\"><p>" + what + "</p></body></html>",
                      "text/html; charset=utf-8");
      return;
    }
    // The refusal is signalled by RES 1001 in the JSON; no HTTP status is set here.
    if (!problems.empty()) {
      res.set_content(json{{"ERR", "request refused: " + problems.front()}, {"RES", 1001}}.dump(), "application/json");
      return;
    }
    res.set_content(json{{"MSG", msg}, {"RES", 0}}.dump(), "application/json");
  }

  // Not owned; the host must outlive request handling.
  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  json section_ = json::object();
};

}  // namespace

std::unique_ptr<Service> make_account_sdk_service() { return std::make_unique<AccountSdkService>(); }

}  // namespace vornw::testkit
