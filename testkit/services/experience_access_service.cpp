/*
 * Answers two GET routes with a configured status and body, and journals each request with the
 * problems found in it. configure() sets the expected token and the reply, mount() ties both
 * routes to answer(), and answer() tries a scripted fault before the configured reply. mount()
 * must run before a request arrives, since answer() uses the host pointer stored there.
 */
#include "testkit/services/experience_access_service.h"

#include <mutex>
#include <optional>
#include <string>

namespace vornw::testkit {
namespace {

using nlohmann::json;

class ExperienceAccessService : public Service {
 public:
  std::string name() const override { return "experience_access"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    // value() throws on JSON that is not an object, so a null section is read as an empty one and
    // yields the defaults.
    const json s = section.is_object() ? section : json::object();
    token_ = s.contains("token") ? std::optional<std::string>(s["token"].get<std::string>()) : std::nullopt;
    status_ = s.value("status", 200);
    body_ = s.value("body", std::string(R"({"code":1})"));
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    host.get("/cases2025/checkin/check", [this](const httplib::Request& req, httplib::Response& res,
                                                const std::string& listener) { answer(req, res, listener, "check"); });
    host.get("/activity/cases2025/checkin/check",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               answer(req, res, listener, "activity/check");
             });
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res, const std::string& listener,
              const std::string& fault_path) {
    const std::string authorization = req.get_header_value("Authorization");
    json entry{{"service", name()},
               {"listener", listener},
               {"path", req.path},
               {"account_id", req.has_param("accountId") ? json(req.get_param_value("accountId")) : json(nullptr)},
               {"authorization", authorization}};
    json problems = json::array();
    // A missing accountId is only noted in the journal; it does not change the status.
    if (!req.has_param("accountId")) problems.push_back("accountId missing");
    auto fault = host_->take_fault(name(), {fault_path, std::nullopt});
    if (fault) {
      // The delay runs before mutex_ is taken, so a slow reply does not hold up configure(). When
      // answer_fault() returns false, the request goes on to the normal reply.
      ServiceHost::delay(*fault);
      if (ServiceHost::answer_fault(*fault, res)) {
        entry["status"] = res.status;
        entry["problems"] = problems;
        entry["fault"] = (*fault)["index"];
        host_->journal(entry);
        return;
      }
    }
    std::unique_lock lock(mutex_);
    // The whole header value is compared, case included: with token "abc", "BEARER abc" passes and
    // "Bearer abc" gets 401.
    if (token_ && authorization != "BEARER " + *token_) {
      problems.push_back("authorization does not carry the token");
      res.status = 401;
      res.set_content(R"({"code":401})", "application/json");
    } else {
      res.status = status_;
      res.set_content(body_, "application/json");
    }
    lock.unlock();
    entry["status"] = res.status;
    entry["problems"] = problems;
    host_->journal(entry);
  }

  ServiceHost* host_ = nullptr;
  // Guards token_, status_ and body_, which are read together for one reply.
  std::mutex mutex_;
  std::optional<std::string> token_;
  int status_ = 200;
  std::string body_ = R"({"code":1})";
};

}  // namespace

std::unique_ptr<Service> make_experience_access_service() { return std::make_unique<ExperienceAccessService>(); }

}  // namespace vornw::testkit
