/*
 * Serves a configuration document and an installer file, both chosen by the scenario, with a
 * switch for how the installer's length is declared. Both handlers first ask the shared fault
 * helper whether a scripted fault has already answered, then build the reply from settings guarded
 * by one mutex. The journal line is written last because it carries the final status. A request
 * therefore gets one line, either from the helper or from the handler.
 */
#include "testkit/services/legacy_restore_service.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

namespace vornw::testkit {
namespace {

using nlohmann::json;

class LegacyRestoreService : public Service {
 public:
  std::string name() const override { return "legacy_restore"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    // Everything goes back to its default before the section is read, so a key left out of a new
    // scenario does not keep its earlier value. A section that is not an object leaves both paths
    // answering 404.
    config_.reset();
    installer_file_.clear();
    content_length_ = "exact";
    if (!section.is_object()) return;
    if (section.contains("config")) {
      const auto& c = section["config"];
      // A string goes out unchanged, which lets a scenario send text that is not valid JSON; any
      // other value is serialized compactly.
      config_ = c.is_string() ? c.get<std::string>() : c.dump();
    }
    if (section.contains("installer_file")) installer_file_ = section["installer_file"].get<std::string>();
    if (section.contains("content_length")) content_length_ = section["content_length"].get<std::string>();
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    host.get("/legacy_restore/config/login-backgrounds.json",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               if (faulted("config", req, res, listener)) return;
               std::unique_lock lock(mutex_);
               if (config_) {
                 res.status = 200;
                 res.set_content(*config_, "application/json");
               } else {
                 res.status = 404;
                 res.set_content("not found", "text/plain");
               }
               // The lock is released before journaling, so writing the journal file does not hold
               // up a reconfiguration.
               lock.unlock();
               journal(req, res, listener);
             });
    // The name may be anything without a slash and does not affect which file is sent. httplib
    // routes HEAD requests to GET handlers too, which is why the method is looked at below.
    host.get(R"(/legacy_restore/installer/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               if (faulted("installer", req, res, listener)) return;
               std::unique_lock lock(mutex_);
               // The settings are copied so that the file can be read without holding the lock.
               const std::string file = installer_file_;
               const std::string mode = content_length_;
               lock.unlock();
               std::ifstream in(file, std::ios::binary);
               if (file.empty() || !in) {
                 res.status = 404;
                 res.set_content("not found", "text/plain");
               } else {
                 // The provider runs after this handler has returned, so it shares ownership of
                 // the bytes instead of pointing at a local.
                 auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                                            std::istreambuf_iterator<char>());
                 res.status = 200;
                 if (mode == "none") {
                   res.set_chunked_content_provider(
                       "application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
                         if (offset < bytes->size()) {
                           // Pieces are at most 65536 bytes: a file of 150000 bytes goes out as
                           // 65536, 65536 and 18928, and the next call ends the body.
                           sink.write(bytes->data() + offset, std::min<std::size_t>(bytes->size() - offset, 65536));
                         } else {
                           sink.done();
                         }
                         return true;
                       });
                 } else if (mode == "zero" && req.method == "HEAD") {
                   res.set_content("", "application/octet-stream");
                 } else {
                   res.set_content(*bytes, "application/octet-stream");
                 }
               }
               journal(req, res, listener);
             });
  }

 private:
  // Returns true when the fault has filled the reply and the handler must stop. A fault that only
  // delays returns false without journaling, because the handler journals the normal reply itself.
  bool faulted(const std::string& path, const httplib::Request& req, httplib::Response& res,
               const std::string& listener) {
    auto fault = host_->take_fault(name(), {path, std::nullopt});
    if (!fault) return false;
    ServiceHost::delay(*fault);
    if (!ServiceHost::answer_fault(*fault, res)) return false;
    journal(req, res, listener);
    return true;
  }

  void journal(const httplib::Request& req, const httplib::Response& res, const std::string& listener) {
    host_->journal({{"service", name()}, {"listener", listener}, {"method", req.method}, {"path", req.path},
                    {"status", res.status}});
  }

  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  std::optional<std::string> config_;
  std::string installer_file_;
  std::string content_length_ = "exact";
};

}  // namespace

std::unique_ptr<Service> make_legacy_restore_service() { return std::make_unique<LegacyRestoreService>(); }

}  // namespace vornw::testkit
