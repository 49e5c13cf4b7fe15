/*
 * Answers config file requests for four mirrors out of memory. configure fills one name-to-content
 * map per mirror from the scenario, and the single route registered by mount looks the requested
 * file up there. A scripted fault is asked for first and may replace the normal answer; either way
 * one journal entry is written per request. The mutex covers the maps, since a new scenario may
 * arrive while requests are being served.
 */
#include "testkit/services/update_mirrors_service.h"

#include <array>
#include <map>
#include <mutex>
#include <string>

namespace vornw::testkit {
namespace {

using nlohmann::json;

class UpdateMirrorsService : public Service {
 public:
  std::string name() const override { return "update_mirrors"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 4; ++i) {
      // Cleared before the check, so a mirror that the new scenario leaves out loses its old files
      // and answers 404.
      files_[i].clear();
      const std::string key = "mirror" + std::to_string(i + 1);
      if (!section.is_object() || !section.contains(key)) continue;
      for (const auto& [file, content] : section[key].items()) files_[i][file] = content.get<std::string>();
    }
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    // The pattern admits only the digits 1 to 4, which keeps `mirror - 1` within the array, and a
    // file name without "/", so subfolders do not match.
    host.get(R"(/mirror([1-4])/Platform/Client/Config/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               const int mirror = std::stoi(req.matches[1]);
               const std::string file = req.matches[2];
               auto fault = host_->take_fault(name(), {"mirror" + std::to_string(mirror) + "/" + file, std::nullopt});
               if (fault) {
                 ServiceHost::delay(*fault);
                 // A fault that produces no answer of its own falls through after its delay, and
                 // the file is then served as usual.
                 if (ServiceHost::answer_fault(*fault, res)) {
                   host_->journal({{"service", name()}, {"listener", listener}, {"mirror", mirror}, {"file", file},
                                   {"status", res.status}, {"fault", (*fault)["index"]}});
                   return;
                 }
               }
               std::unique_lock lock(mutex_);
               auto it = files_[mirror - 1].find(file);
               if (it == files_[mirror - 1].end()) {
                 res.status = 404;
                 res.set_content("not found", "text/plain");
               } else {
                 res.status = 200;
                 res.set_content(it->second, "text/xml");
               }
               // The reply already holds its content, so the lock is released before journaling.
               lock.unlock();
               host_->journal({{"service", name()}, {"listener", listener}, {"mirror", mirror}, {"file", file},
                               {"status", res.status}});
             });
  }

 private:
  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  std::array<std::map<std::string, std::string>, 4> files_;
};

}  // namespace

std::unique_ptr<Service> make_update_mirrors_service() { return std::make_unique<UpdateMirrorsService>(); }

}  // namespace vornw::testkit
