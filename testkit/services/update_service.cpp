/*
 * Serves files from disk as named mirrors and can distort the transfer on request. configure
 * stores the mirrors and restarts the counters; mount sends everything below the prefix to handle.
 * That method splits the path, counts and journals the request, and then settles the cases that
 * need no file: unknown mirror, mirror down, or a fault that is a complete answer. What remains
 * goes to serve, which registers a callback that reads the file piece by piece while the reply is
 * sent. The mutex guards only mirrors and counters, so slow or stalled transfers do not hold it.
 */
#include "testkit/services/update_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace vornw::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUpdatePrefix = "/update/";
// Upper limit for one read, so a large file is never held in memory whole.
constexpr std::size_t kChunk = 256 * 1024;

struct Mirror {
  fs::path root;
  bool down = false;
};

// Reads up to `length` bytes of the file at `offset`; the bytes read.
std::string read_part(int fd, std::size_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the part is full. An
  // interrupted call is repeated; end of file or an error stops it, and the caller gets a shorter
  // string, possibly an empty one. The file's own position is not used, so each call stands alone.
  while (done < length) {
    ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// A file streamed from disk; closed with the last provider copy.
struct OpenFile {
  int fd = -1;
  std::size_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

class UpdateService : public Service {
 public:
  std::string name() const override { return "update"; }

  void configure(const json& section) override {
    std::lock_guard lock(mutex_);
    mirrors_.clear();
    // Counting starts again with every scenario, even one without mirrors.
    counts_.clear();
    if (!section.is_object() || !section.contains("mirrors")) return;
    for (const auto& [mirror, spec] : section["mirrors"].items()) {
      mirrors_[mirror] = Mirror{spec.value("root", ""), spec.value("down", false)};
    }
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    host.get(std::string(kUpdatePrefix) + ".*", [this](const httplib::Request& req, httplib::Response& res,
                                                  const std::string& listener) { handle(req, res, listener); });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res, const std::string& listener) {
    // For "/update/m/Bin/c.txt" this is "m/Bin/c.txt", which splits into mirror "m" and path
    // "Bin/c.txt". Without a second slash the whole rest is the mirror name and the path stays
    // empty, which ends in 404 below.
    const std::string below = req.path.substr(std::string(kUpdatePrefix).size());
    const auto slash = below.find('/');
    const std::string mirror_name = below.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : below.substr(slash + 1);
    std::optional<Mirror> mirror;
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = mirrors_.find(mirror_name);
      // Copied, so that the entry stays valid after the lock is released even if configure clears
      // the map.
      if (it != mirrors_.end()) mirror = it->second;
      // The key includes the mirror name, so the same file on two mirrors is counted separately.
      // Requests to unknown mirrors count too.
      count = ++counts_[below];
    }
    json entry = {{"service", "update"},          {"listener", listener},
                  {"method", req.method},         {"target", req.target},
                  {"path", req.path},             {"mirror", mirror_name},
                  {"sub_path", path},             {"count", count},
                  {"user_agent", req.get_header_value("User-Agent")},
                  {"range", req.get_header_value("Range")}};
    // Asked for before the mirror is judged, so the journal shows the fault even where 404 or 503
    // is answered instead.
    auto fault = host_->take_fault(name(), {below, std::nullopt});
    entry["fault"] = fault ? json((*fault)["index"]) : json();
    host_->journal(entry);

    if (!mirror) return answer_status(res, 404);
    if (mirror->down) return answer_status(res, 503);
    if (fault) {
      ServiceHost::delay(*fault);
      const std::string action = fault->value("do", "accept");
      // These actions need the open file and are carried out in serve. Any other action is
      // answered here without touching the disk.
      if (action != "accept" && action != "partial" && action != "no_length" && action != "cut" &&
          action != "stall_body" && action != "corrupt") {
        ServiceHost::answer_fault(*fault, res);
        return;
      }
    }
    // The test looks for two dots anywhere, so a name such as "a..b" is refused as well.
    if (path.empty() || path.find("..") != std::string::npos) return answer_status(res, 404);
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open((mirror->root / path).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A folder can be opened for reading too, hence the check for a regular file. On each early
    // return the OpenFile destructor closes whatever was opened.
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return answer_status(res, 404);
    file->size = static_cast<std::size_t>(st.st_size);
    serve(res, file, fault ? *fault : json::object());
  }

  static void answer_status(httplib::Response& res, int status) {
    res.status = status;
    res.set_content("", "text/plain");
  }

  static void serve(httplib::Response& res, std::shared_ptr<OpenFile> file, const json& fault) {
    const std::string action = fault.value("do", "accept");
    const std::size_t after = fault.value("after_bytes", std::size_t{0});
    const int stall_ms = fault.value("stall_ms", 0);
    const std::size_t corrupt_at = fault.value("at", std::size_t{0});
    const std::size_t corrupt_count = fault.value("count", std::size_t{1});
    const std::string type = "application/octet-stream";
    res.status = 200;
    if (action == "partial") {
      res.status = 206;
      // The range spans the whole file: 3 bytes give "bytes 0-2/3". An empty file is handled apart
      // because 0 - 1 would wrap around to a huge number.
      res.set_header("Content-Range", "bytes 0-" + std::to_string(file->size == 0 ? 0 : file->size - 1) + "/" +
                                          std::to_string(file->size));
    }
    // Captures by value, because the callback runs after serve has returned. The copied shared
    // pointer keeps the descriptor open until the last piece is sent.
    auto chunk = [=](std::size_t offset) {
      std::size_t length = std::min(kChunk, file->size - offset);
      if (action == "cut" || action == "stall_body") {
        // Makes a piece end exactly at `after`. With 3 bytes and `after` 1, offset 0 yields one
        // byte and the next call comes at offset 1, where the callback below cuts or pauses.
        // Without this limit one piece could run past that point.
        if (offset < after) length = std::min(length, after - offset);
      }
      std::string bytes = read_part(file->fd, offset, length);
      if (action == "corrupt") {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          // Positions are counted in the file, not in the piece, so a corrupted span may cross
          // from one piece into the next. The length does not change.
          const std::size_t at = offset + i;
          if (at >= corrupt_at && at < corrupt_at + corrupt_count) bytes[i] = static_cast<char>(~bytes[i]);
        }
      }
      return bytes;
    };
    if (action == "no_length") {
      // Keeps its own position in `sent`; the callback is mutable so that the value survives from
      // call to call.
      res.set_chunked_content_provider(type, [=, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        if (sent >= file->size) {
          sink.done();
          return true;
        }
        std::string bytes = chunk(sent);
        // Nothing could be read although bytes are still due, for instance because the file
        // shrank. Returning false aborts the reply instead of asking again forever.
        if (bytes.empty()) return false;
        sent += bytes.size();
        return sink.write(bytes.data(), bytes.size());
      });
      return;
    }
    res.set_content_provider(file->size, type, [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (action == "cut" && offset >= after) return false;  // ends the connection mid-body
      // The equality holds once per transfer, so the pause happens once and the rest follows in
      // normal pieces.
      if (action == "stall_body" && offset == after && stall_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      }
      std::string bytes = chunk(offset);
      if (bytes.empty()) return false;
      return sink.write(bytes.data(), bytes.size());
    });
  }

  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, Mirror> mirrors_;
  std::map<std::string, int> counts_;
};

}  // namespace

std::unique_ptr<Service> make_update_service() { return std::make_unique<UpdateService>(); }

}  // namespace vornw::testkit
