/*
 * Answers requests below one prefix with configurations, generated image bytes or a redirect, as
 * the scenario's section says. One handler strips the prefix, takes a fault, journals the request
 * and then chooses the reply by the start of the remaining path. Lookups copy values out of the
 * section under the mutex, so replies are built and sent without holding it.
 */
#include "testkit/services/login_background_service.h"

#include <mutex>

namespace vornw::testkit {
namespace {

using nlohmann::json;

constexpr const char* kBackgroundsPrefix = "/backgrounds/";

class LoginBackgroundService : public Service {
 public:
  std::string name() const override { return "login_background"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    // Anything but an object becomes an empty object, so lookups find nothing and give 404 until a
    // usable section arrives.
    section_ = section.is_object() ? section : json::object();
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    host.get(std::string(kBackgroundsPrefix) + ".*",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               handle(req, res, listener);
             });
  }

 private:
  // Returns a copy, so the caller can use it after the lock is gone. A missing group, a missing
  // key and a stored null all come back as null, which the caller turns into 404.
  json lookup(const char* group, const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!section_.contains(group) || !section_[group].contains(key)) return nullptr;
    return section_[group][key];
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::string& listener) {
    // What remains is the path that fault rules match: "/backgrounds/config/main" becomes
    // "config/main", and the configuration name is then "main".
    const std::string path = req.path.substr(std::string(kBackgroundsPrefix).size());
    json entry = {{"service", "login_background"},
                  {"listener", listener},
                  {"path", req.path},
                  {"sub_path", path},
                  {"cache_control", req.get_header_value("Cache-Control")}};
    auto fault = host_->take_fault(name(), {path, std::nullopt});
    entry["fault"] = fault ? json((*fault)["index"]) : json();
    host_->journal(entry);
    if (fault) {
      ServiceHost::delay(*fault);
      if (ServiceHost::answer_fault(*fault, res)) return;
    }
    if (path.starts_with("config/")) {
      const json config = lookup("configs", path.substr(7));
      if (config.is_null()) return not_found(res);
      res.set_content(config.is_string() ? config.get<std::string>() : config.dump(), "application/json");
      return;
    }
    if (path.starts_with("image/")) {
      const json image = lookup("images", path.substr(6));
      if (image.is_null()) return not_found(res);
      const std::string type = image.value("content_type", "image/png");
      // Without a "size" the image has 16 bytes. They are held by a shared pointer because a
      // chunked reply is produced after this method returns.
      auto bytes = std::make_shared<std::string>(login_background_image_bytes(image.value("size", 16)));
      if (image.value("chunked", false)) {
        // The count of bytes sent lives in the lambda itself, which is why it is mutable. Each
        // call sends up to 65536 bytes, and the call after the last piece ends the body.
        res.set_chunked_content_provider(type, [bytes, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent < bytes->size()) {
            const std::size_t n = std::min<std::size_t>(65536, bytes->size() - sent);
            sink.write(bytes->data() + sent, n);
            sent += n;
          } else {
            sink.done();
          }
          return true;
        });
      } else {
        res.set_content(*bytes, type);
      }
      return;
    }
    // The query is not part of the path, so the comparison is exact. Without a "to" parameter the
    // request falls through to 404.
    if (path == "redirect" && req.has_param("to")) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
      return;
    }
    not_found(res);
  }

  static void not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }

  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  json section_ = json::object();
};

}  // namespace

std::string login_background_image_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The pattern starts 3, 10, 17; index 36 gives 255 and index 37 wraps to 6. Tests rebuild the
  // same bytes, so the formula is part of the contract.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

std::unique_ptr<Service> make_login_background_service() { return std::make_unique<LoginBackgroundService>(); }

}  // namespace vornw::testkit
