// vornw-cdn: the download CDN double. Three hosts, 127.0.0.2 to 127.0.0.4,
// each on port 443 (HTTPS) and 80 (HTTP), meant to run in a private network
// namespace (`unshare -n`) so that the fixed ports are free and the hosts
// carry no port. The certificate names the three hosts; clients trust
// ca.pem from the TLS folder (curl: CURL_CA_BUNDLE).
//
//   vornw-cdn --scenario FILE --journal FILE --tls-dir DIR --ready FILE
//
// Scenario (JSON):
//   salt     the redir_data salt; packages (paths outside /vornnet/) need a
//            valid redir_data, else 403 (no salt: not checked)
//   off      listeners that are not started ("https://127.0.0.2", "http://127.0.0.3")
//   files    [{path, body | file, on: [listeners]}]; absent `on`: every listener;
//            a file is read from disk as it is sent
//   faults   [{path, on, method, skip, times, do, ...}], first match wins:
//            do "status" (status, content_length: a length of its own)
//            do "redirect" (status, location, content_length)
//            do "cut" (after: bytes sent before the connection is closed)
//            do "short" (after: the reply declares and sends only this many
//            bytes and ends cleanly, as a server whose copy is shorter)
//            do "stall" (after: bytes sent, default 0; then nothing for
//            stall_ms, default 600000, before the connection is closed)
//            do "throttle" (bytes_per_sec), "delay" (delay_ms, then as usual)
//            do "ignore_range": the whole file with 200, whatever Range asks
//            cut, short and stall also take at_fraction instead of after: the reply
//            stops where that share of the whole file ends (a resumed reply
//            that starts past it stops at once)
//            ranged: true matches only requests with a Range header, false
//            only requests without one (with "status" 416: an always-416 CDN)
//            until: a file; the fault ends once it exists (a test lifts it)
// Range "bytes=N-" gives 206 from N, or 416 when N is at or past the end.
// A file that cannot be opened when it is asked for answers 500 (the journal
// line says why in "unreadable").
// Journal: one JSON line per request: listener, method, path, range_start,
// status, bytes_sent, redir_data ("ok", "bad", "absent").
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/services/http_listen.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Bytes handed to the connection at a time when the reply is not throttled.
constexpr std::size_t kSendPiece = 1 << 20;

struct Rule {
  json spec;
  int seen = 0;
  int applied = 0;
};

struct Cdn {
  json scenario;
  std::vector<Rule> faults;
  std::mutex mutex;
  std::ofstream journal;
  std::mutex journal_mutex;

  void write(json entry) {
    std::lock_guard guard(journal_mutex);
    journal << entry.dump() << "\n";
    journal.flush();
  }
};

Cdn cdn;

bool listed(const json& on, const std::string& listener) {
  if (!on.is_array()) return true;
  for (const auto& l : on) {
    if (l == listener) return true;
  }
  return false;
}

std::optional<json> take_fault(const std::string& path, const std::string& method, const std::string& listener,
                               bool ranged) {
  std::lock_guard guard(cdn.mutex);
  for (auto& rule : cdn.faults) {
    const json& f = rule.spec;
    if (f.contains("path") && f["path"] != path) continue;
    if (f.contains("method") && f["method"] != method) continue;
    if (f.contains("ranged") && f["ranged"].get<bool>() != ranged) continue;
    if (!listed(f.value("on", json()), listener)) continue;
    if (rule.seen++ < f.value("skip", 0)) continue;
    if (f.contains("times") && rule.applied >= f["times"].get<int>()) continue;
    if (std::error_code ec; f.contains("until") && std::filesystem::exists(f["until"].get<std::string>(), ec)) continue;
    ++rule.applied;
    return f;
  }
  return std::nullopt;
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// "ok" when the parameter decodes to {"times":S,"sign":md5(S+salt)}.
std::string check_redir_data(const httplib::Request& req, const std::string& salt) {
  if (!req.has_param("redir_data")) return "absent";
  const std::string b64 = req.get_param_value("redir_data");
  std::string raw(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "bad";
  raw.resize(static_cast<std::size_t>(n));
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  try {
    const json j = json::parse(raw);
    const std::string times = std::to_string(j.at("times").get<long long>());
    if (raw != R"({"times":)" + times + R"(,"sign":")" + j.at("sign").get<std::string>() + "\"}") return "bad";
    return j.at("sign") == md5_hex(times + salt) ? "ok" : "bad";
  } catch (...) {
    return "bad";
  }
}

// What a path serves: a body of the scenario, or a file that is read from
// disk piece by piece as it is sent (a HEAD reply never reads it).
struct Content {
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const int> fd;  // closed when the last reply holding it ends
  std::uint64_t size = 0;
  // Why a file of the scenario cannot be served (it went, or cannot be read):
  // such a path answers 500, never an empty or short body that a client
  // would take for the file.
  std::string unreadable;

  // Up to n bytes from the offset; 0 at the end or on a read error.
  std::size_t read(std::uint64_t offset, char* out, std::size_t n) const {
    if (body) {
      if (offset >= body->size()) return 0;
      n = std::min<std::size_t>(n, body->size() - offset);
      std::memcpy(out, body->data() + offset, n);
      return n;
    }
    for (;;) {
      const ssize_t got = ::pread(*fd, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? 0 : static_cast<std::size_t>(got);
    }
  }
};

std::optional<Content> content_of(const std::string& path, const std::string& listener) {
  std::lock_guard guard(cdn.mutex);
  for (const auto& f : cdn.scenario.value("files", json::array())) {
    if (f.value("path", "") != path || !listed(f.value("on", json()), listener)) continue;
    Content content;
    if (f.contains("body")) {
      content.body = std::make_shared<const std::string>(f["body"].get<std::string>());
      content.size = content.body->size();
      return content;
    }
    const int fd = ::open(f["file"].get<std::string>().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      content.unreadable = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return content;
    }
    content.fd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
    content.size = static_cast<std::uint64_t>(st.st_size);
    return content;
  }
  return std::nullopt;
}

void handle(const httplib::Request& req, httplib::Response& res, const std::string& listener) {
  json entry{{"listener", listener}, {"method", req.method}, {"path", req.path}, {"range_start", nullptr}};
  bool ranged = false;
  std::uint64_t range_from = 0;
  const std::string range = req.get_header_value("Range");
  if (range.starts_with("bytes=")) {
    try {
      range_from = std::stoull(range.substr(6));
      ranged = true;
      entry["range_start"] = range_from;
    } catch (...) {
    }
  }
  std::string salt;
  {
    std::lock_guard guard(cdn.mutex);
    salt = cdn.scenario.value("salt", "");
  }
  const bool package = !req.path.starts_with("/vornnet/");
  const std::string signature = package ? check_redir_data(req, salt) : "absent";
  entry["redir_data"] = signature;
  auto done = [&](int status, std::uint64_t sent) {
    entry["status"] = status;
    entry["bytes_sent"] = sent;
    cdn.write(entry);
  };
  auto fault = take_fault(req.path, req.method, listener, ranged);
  if (fault && (*fault)["do"] == "ignore_range") {
    // Served as if no range had been asked for: 200 and the whole file.
    const_cast<httplib::Request&>(req).ranges.clear();
    ranged = false;
    range_from = 0;
    fault.reset();
  }
  if (fault && (*fault)["do"] == "delay") {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->value("delay_ms", 0)));
    fault.reset();
  }
  if (fault && ((*fault)["do"] == "status" || (*fault)["do"] == "redirect")) {
    res.status = fault->value("status", 500);
    if (fault->contains("location")) res.set_header("Location", (*fault)["location"].get<std::string>());
    if (fault->contains("content_length")) {
      const auto length = (*fault)["content_length"].get<std::uint64_t>();
      res.set_content_provider(
          length, "application/octet-stream",
          [length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::string zeros(std::min<std::size_t>(length - offset, 65536), '\0');
            return sink.write(zeros.data(), zeros.size());
          });
    }
    return done(res.status, 0);
  }
  auto body = content_of(req.path, listener);
  if (!body) {
    res.status = 404;
    return done(404, 0);
  }
  if (package && !salt.empty() && signature != "ok") {
    res.status = 403;
    return done(403, 0);
  }
  if (!body->unreadable.empty()) {
    res.status = 500;
    entry["unreadable"] = body->unreadable;
    return done(500, 0);
  }
  const Content data = std::move(*body);
  const std::uint64_t start = range_from;
  if (ranged && start >= data.size) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(data.size));
    return done(416, 0);
  }
  // Where a cut or stall stops the reply: `after` bytes of it, or where
  // `at_fraction` of the whole file ends.
  auto stop_after = [&](std::int64_t fallback) {
    if (!fault->contains("at_fraction")) return fault->value("after", fallback);
    const auto at = static_cast<std::int64_t>((*fault)["at_fraction"].get<double>() * static_cast<double>(data.size));
    return std::max<std::int64_t>(0, at - static_cast<std::int64_t>(start));
  };
  const std::int64_t cut = fault && (*fault)["do"] == "cut" ? stop_after(0) : -1;
  const std::uint64_t declared =
      fault && (*fault)["do"] == "short"
          ? std::min<std::uint64_t>(data.size, start + static_cast<std::uint64_t>(std::max<std::int64_t>(0, stop_after(0))))
          : data.size;
  const std::int64_t stall = fault && (*fault)["do"] == "stall" ? stop_after(0) : -1;
  const int stall_ms = fault ? fault->value("stall_ms", 600000) : 0;
  const std::int64_t rate = fault && (*fault)["do"] == "throttle" ? (*fault)["bytes_per_sec"].get<std::int64_t>() : 0;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const int status = ranged ? 206 : 200;
  auto journal_entry = std::make_shared<json>(entry);
  auto buffer = std::make_shared<std::vector<char>>();
  res.set_content_provider(
      declared, "application/zip",
      [data, sent, cut, stall, stall_ms, rate, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::size_t n = std::min<std::size_t>(length, rate > 0 ? std::max<std::int64_t>(rate / 10, 1) : kSendPiece);
        if (stall >= 0 && static_cast<std::int64_t>(*sent) >= stall) {
          std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
          return false;
        }
        if (stall >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(stall - static_cast<std::int64_t>(*sent)));
        if (cut >= 0) {
          if (static_cast<std::int64_t>(*sent) >= cut) return false;
          n = std::min<std::size_t>(n, static_cast<std::size_t>(cut - static_cast<std::int64_t>(*sent)));
        }
        if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (buffer->size() < n) buffer->resize(n);
        n = data.read(offset, buffer->data(), n);
        if (n == 0 || !sink.write(buffer->data(), n)) return false;
        *sent += n;
        return true;
      },
      [journal_entry, sent, status](bool) {
        (*journal_entry)["status"] = status;
        (*journal_entry)["bytes_sent"] = sent->load();
        cdn.write(*journal_entry);
      });
}

bool run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA and a server certificate for the three hosts, unless there.
bool ensure_certificates(const fs::path& dir) {
  fs::create_directories(dir);
  const auto ca_key = (dir / "ca.key").string(), ca = (dir / "ca.pem").string();
  const auto key = (dir / "cdn.key").string(), csr = (dir / "cdn.csr").string(), pem = (dir / "cdn.pem").string();
  const auto ext = (dir / "cdn.ext").string();
  if (fs::exists(ca) && fs::exists(pem) && fs::exists(key)) return true;
  std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4\n";
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", ca_key, "-out", ca, "-days", "3", "-subj", "/CN=vornw cdn test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
              "-out", csr, "-subj", "/CN=127.0.0.2"}) &&
         run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
              "-days", "3", "-extfile", ext});
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_file, journal_file, tls_dir, ready_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scenario") scenario_file = argv[i + 1];
    if (flag == "--journal") journal_file = argv[i + 1];
    if (flag == "--tls-dir") tls_dir = argv[i + 1];
    if (flag == "--ready") ready_file = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  if (!ensure_certificates(tls_dir)) {
    std::cerr << "vornw-cdn: cannot make the test certificates\n";
    return 2;
  }
  if (!scenario_file.empty()) {
    std::ifstream in(scenario_file);
    cdn.scenario = json::parse(in);
  }
  for (const auto& f : cdn.scenario.value("faults", json::array())) cdn.faults.push_back(Rule{f});
  cdn.journal.open(journal_file, std::ios::app);
  const json off = cdn.scenario.value("off", json::array());

  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (const char* scheme : {"https", "http"}) {
      const std::string listener = std::string(scheme) + "://" + host;
      if (std::find(off.begin(), off.end(), listener) != off.end()) continue;
      std::unique_ptr<httplib::Server> server;
      if (std::string(scheme) == "https") {
        server = std::make_unique<httplib::SSLServer>((fs::path(tls_dir) / "cdn.pem").c_str(),
                                                      (fs::path(tls_dir) / "cdn.key").c_str());
      } else {
        server = std::make_unique<httplib::Server>();
      }
      vornw::testkit::reply_without_delay(*server);
      server->Get(".*", [listener](const httplib::Request& req, httplib::Response& res) { handle(req, res, listener); });
      if (!server->bind_to_port(host, std::string(scheme) == "https" ? 443 : 80)) {
        std::cerr << "vornw-cdn: cannot listen on " << listener << "\n";
        return 2;
      }
      servers.push_back(std::move(server));
    }
  }
  for (auto& server : servers) threads.emplace_back([&server] { server->listen_after_bind(); });
  std::ofstream(ready_file) << "ready\n";
  for (auto& t : threads) t.join();
  return 0;
}
