/*
 * Answers a status query and a submission with JSON replies set by the scenario, and journals each
 * request in enough detail to check how the client encoded it. Both routes share one handler,
 * which decodes the query and form into ordered pairs, takes a fault, journals, and then sends the
 * reply that fits the path. Besides the shared fault actions it has one of its own, which streams
 * a very large body and journals how much of it could be written.
 */
#include "testkit/services/realname_service.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace vornw::testkit {
namespace {

using nlohmann::json;

constexpr const char* kRealnamePrefix = "/pebble/";

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for any other character, which the
// decoder uses to spot a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes are kept as they are, so the journal shows what the client sent:
// "a%20b" becomes "a b", while "100%" and "%zz" stay unchanged.
std::string form_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The pairs of "a=b&c=d" in their order, decoded.
json form_pairs(const std::string& text) {
  json pairs = json::array();
  // Without this an empty text would give one pair of empty strings instead of no pairs.
  if (text.empty()) return pairs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('&', start);
    const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t eq = piece.find('=');
    // Splitting comes before decoding, so an encoded "&" or "=" inside a value does not split it.
    // "a=1&b" gives ["a","1"] and ["b",""]. An array of pairs, unlike an object, also keeps
    // repeated names.
    pairs.push_back({form_decode(piece.substr(0, eq)), eq == std::string::npos ? "" : form_decode(piece.substr(eq + 1))});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pairs;
}

// Stands in for either reply when the scenario does not give one.
const json kDefaultReply = {{"code", 0}, {"message", "ok"}, {"data", {{"status", 1}}}};

class RealnameService final : public Service {
 public:
  std::string name() const override { return "realname"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    status_ = section.is_object() && section.contains("status") ? section["status"] : kDefaultReply;
    submit_ = section.is_object() && section.contains("submit") ? section["submit"] : kDefaultReply;
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    auto handler = [this](const httplib::Request& req, httplib::Response& res, const std::string&) { handle(req, res); };
    host.get(std::string(kRealnamePrefix) + "user/realname/status", handler);
    host.post(std::string(kRealnamePrefix) + "user/realname/submit", handler);
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path.substr(std::string(kRealnamePrefix).size());
    // The query is cut from the raw request target, which keeps the order and the repeats the
    // client sent.
    const std::size_t question = req.target.find('?');
    json entry = {{"service", name()},
                  {"method", req.method},
                  {"path", path},
                  {"content_type", req.get_header_value("Content-Type")},
                  {"query", form_pairs(question == std::string::npos ? "" : req.target.substr(question + 1))},
                  {"form", form_pairs(req.method == "POST" ? req.body : "")},
                  {"body", req.body}};
    auto fault = host_->take_fault(name(), {path, std::nullopt});
    entry["fault"] = fault ? json((*fault)["index"]) : json();
    host_->journal(entry);
    if (fault) {
      ServiceHost::delay(*fault);
      // This check must come before the shared actions, which do not know "flood" and would answer
      // it with status 500.
      if (fault->value("do", "") == "flood") return flood(*fault, res);
      if (ServiceHost::answer_fault(*fault, res)) return;
    }
    json reply;
    {
      std::lock_guard lock(mutex_);
      reply = path == "user/realname/status" ? status_ : submit_;
    }
    res.set_content(reply.dump(), "application/json");
  }

  // A body far beyond any reply, written until the client stops reading.
  void flood(const json& fault, httplib::Response& res) {
    // The default is 200 shifted left by 20 bits, that is 209715200 bytes.
    const std::size_t total = fault.value("bytes", std::size_t{200} << 20);
    struct Progress {
      std::size_t written = 0;
      bool journaled = false;
    };
    // The body is written after this method returns and the lambdas are copied on the way, so the
    // progress is shared by pointer to keep a single count.
    auto progress = std::make_shared<Progress>();
    ServiceHost* host = host_;
    // One piece at `offset`; false once the client is gone.
    auto write_piece = [total, progress, host](std::size_t offset, httplib::DataSink& sink) {
      static const std::string head = R"({"code":0,"message":")";
      // The last piece is whatever remains: 100000 bytes go out as 65536 and then 34464.
      std::string bytes(std::min<std::size_t>(64 * 1024, total - offset), 'x');
      // Lays the opening of the JSON object over the filler where the piece overlaps it. The
      // string is never closed, so the body does not become complete JSON.
      for (std::size_t i = 0; offset + i < head.size() && i < bytes.size(); ++i) bytes[i] = head[offset + i];
      const bool ok = sink.write(bytes.data(), bytes.size());
      if (ok) progress->written += bytes.size();
      // The result is journaled once, at the first failed write or when the total is reached. If
      // the third full piece fails, the entry says 131072 bytes and closed true.
      if ((!ok || progress->written >= total) && !std::exchange(progress->journaled, true))
        host->journal({{"service", "realname"}, {"flood_written", progress->written}, {"closed", !ok}});
      return ok;
    };
    res.status = 200;
    if (fault.value("chunked", false)) {
      res.set_chunked_content_provider("application/json", [write_piece, progress, total](std::size_t offset,
                                                                                          httplib::DataSink& sink) {
        // A chunked body has no declared length, so its end has to be signalled here; with a
        // declared length httplib stops by itself once the total is written.
        if (progress->written >= total) {
          sink.done();
          return true;
        }
        return write_piece(offset, sink);
      });
    } else {
      res.set_content_provider(total, "application/json",
                               [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return write_piece(offset, sink);
                               });
    }
  }

  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  json status_ = kDefaultReply;
  json submit_ = kDefaultReply;
};

}  // namespace

std::unique_ptr<Service> make_realname_service() { return std::make_unique<RealnameService>(); }

}  // namespace vornw::testkit
