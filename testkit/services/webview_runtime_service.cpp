/*
 * Plays a download site with three kinds of route: redirect chains, a manifest and an installer.
 * configure loads the manifest text and the whole installer into memory; the handlers take what
 * they need under the mutex and answer from that. Manifest and installer requests first ask for a
 * scripted fault, while redirect hops take none. Installer replies go out through serve_chunked,
 * so their length is not announced, and may resume from an offset. Each request ends in record,
 * which writes the journal entry with the status chosen.
 */
#include "testkit/services/webview_runtime_service.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace vornw::testkit {
namespace {

using nlohmann::json;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Serves `body` without a length, in pieces; `cut_after` >= 0 closes the
// connection once that many bytes went out.
void serve_chunked(httplib::Response& res, int status, std::shared_ptr<const std::string> body,
                   long long cut_after = -1) {
  res.status = status;
  res.set_chunked_content_provider(
      "application/octet-stream", [body, cut_after](std::size_t offset, httplib::DataSink& sink) {
        std::size_t end = body->size();
        // A limit beyond the body is lowered to its size. The reply is still broken off after the
        // last byte, since the closing chunk is sent only when no limit was given.
        if (cut_after >= 0) end = std::min<std::size_t>(end, static_cast<std::size_t>(cut_after));
        if (offset >= end) {
          if (cut_after >= 0) return false;  // breaks the body off
          sink.done();
          return true;
        }
        const std::size_t n = std::min<std::size_t>(end - offset, 64 * 1024);
        return sink.write(body->data() + offset, n);
      });
}

class WebviewRuntimeService : public Service {
 public:
  std::string name() const override { return "webview_runtime"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    // Both parts are dropped first, so a scenario that omits one makes its route answer 404.
    // Transfers under way keep their own pointer to the old installer.
    manifest_.clear();
    installer_.reset();
    if (!section.is_object()) return;
    // The raw text wins over "manifest" and is served as it stands, so it may hold something that
    // is not valid JSON.
    if (section.contains("manifest_text")) {
      manifest_ = section["manifest_text"].get<std::string>();
    } else if (section.contains("manifest")) {
      manifest_ = section["manifest"].dump(2);
    }
    if (section.contains("installer_file"))
      installer_ = std::make_shared<const std::string>(read_whole(section["installer_file"].get<std::string>()));
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    // Counts down in the URL itself, so no state is needed: "hops/3/x" leads to "hops/2/x", then
    // "hops/1/x", then "/webview2/x", which makes three redirects. A count of 0 behaves like 1.
    host.get(R"(/webview2/hops/(\d+)/(.*))",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               const int left = std::stoi(req.matches[1]);
               const std::string rest = req.matches[2];
               res.status = 302;
               res.set_header("Location", left > 1 ? "/webview2/hops/" + std::to_string(left - 1) + "/" + rest
                                                   : "/webview2/" + rest);
               record(req, listener, "hop", res.status, std::nullopt);
             });
    host.get(R"(/webview2/config/.*)",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               // Every path below config/ shares the fault path "manifest" and gets the same
               // document.
               auto fault = host_->take_fault(name(), {"manifest", std::nullopt});
               if (fault) {
                 ServiceHost::delay(*fault);
                 if (ServiceHost::answer_fault(*fault, res)) return record(req, listener, "manifest", res.status, fault);
               }
               std::unique_lock lock(mutex_);
               if (manifest_.empty()) {
                 res.status = 404;
                 res.set_content("no manifest", "text/plain");
               } else {
                 res.status = 200;
                 res.set_content(manifest_, "application/json");
               }
               lock.unlock();
               record(req, listener, "manifest", res.status, fault);
             });
    host.get(R"(/webview2/installer/.*)",
             [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
               serve_installer(req, res, listener);
             });
  }

 private:
  void serve_installer(const httplib::Request& req, httplib::Response& res, const std::string& listener) {
    auto fault = host_->take_fault(name(), {"installer", std::nullopt});
    const std::string action = fault ? fault->value("do", "accept") : "accept";
    if (fault) {
      ServiceHost::delay(*fault);
      // The four named actions alter the transfer further down, so they must not reach
      // answer_fault; the order of this condition sees to that. Other faults may answer at once,
      // or only delay the request.
      if (action != "cut" && action != "ignore_range" && action != "oversize" && action != "range_from" &&
          ServiceHost::answer_fault(*fault, res))
        return record(req, listener, "installer", res.status, fault);
    }
    // Only the pointer is copied under the lock, so a long transfer does not block configure.
    std::shared_ptr<const std::string> file;
    {
      std::lock_guard lock(mutex_);
      file = installer_;
    }
    if (!file) {
      res.status = 404;
      res.set_content("no installer", "text/plain");
      return record(req, listener, "installer", res.status, fault);
    }
    // The start of "bytes=N-", or -1 without one.
    long long start = -1;
    const std::string range = req.get_header_value("Range");
    // Only the open-ended form is honoured. "bytes=40-" gives 40, as the number parser stops at
    // the dash. "bytes=0-99" does not end in a dash and gets the whole file with 200, as does
    // "bytes=-", where parsing throws and `start` stays -1.
    if (range.starts_with("bytes=") && range.ends_with("-") && action != "ignore_range") {
      try {
        start = static_cast<long long>(std::stoull(range.substr(6)));
      } catch (...) {
      }
    }
    // Replaces the offset the client asked for, so the reply begins elsewhere. Without a usable
    // Range header the action changes nothing.
    if (action == "range_from" && start >= 0) start = fault->value("from", 0LL);
    if (action == "oversize") {
      // Works on a copy, because the stored installer is shared with other requests. The longer
      // size then also counts in the range check and in Content-Range.
      auto longer = std::make_shared<std::string>(*file);
      longer->append(static_cast<std::size_t>(fault->value("extra", 1024)), 'X');
      file = longer;
    }
    if (start >= 0 && static_cast<std::size_t>(start) >= file->size()) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(file->size()));
      return record(req, listener, "installer", res.status, fault);
    }
    // Counts bytes of this reply, not of the file: a request from 40 with `after` 10 receives
    // bytes 40 to 49.
    const long long cut = action == "cut" ? fault->value("after", 0LL) : -1;
    if (start >= 0) {
      const auto from = static_cast<std::size_t>(start);
      // Resuming a 100-byte file at 40 announces "bytes 40-99/100". The header is left out only
      // when a range_from fault asks for that, so the client gets a 206 that does not say where it
      // starts.
      if (!(action == "range_from" && fault->value("no_content_range", false)))
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(file->size() - 1) +
                                            "/" + std::to_string(file->size()));
      serve_chunked(res, 206, std::make_shared<const std::string>(file->substr(from)), cut);
    } else {
      serve_chunked(res, 200, file, cut);
    }
    // Written before the body is streamed, so a transfer that is cut later still shows 200 or 206.
    record(req, listener, "installer", res.status, fault);
  }

  void record(const httplib::Request& req, const std::string& listener, const char* kind, int status,
              const std::optional<json>& fault) {
    // A missing Range header is journaled as null, which keeps it apart from one that is present
    // but empty. The fault index is added only when a fault applied.
    json entry{{"service", name()},
               {"listener", listener},
               {"path", req.path},
               {"kind", kind},
               {"range", req.has_header("Range") ? json(req.get_header_value("Range")) : json()},
               {"user_agent", req.get_header_value("User-Agent")},
               {"status", status}};
    if (fault) entry["fault"] = (*fault)["index"];
    host_->journal(std::move(entry));
  }

  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  std::string manifest_;
  std::shared_ptr<const std::string> installer_;
};

}  // namespace

std::unique_ptr<Service> make_webview_runtime_service() { return std::make_unique<WebviewRuntimeService>(); }

}  // namespace vornw::testkit
