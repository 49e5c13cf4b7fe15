/*
 * Runs the whole double: it makes test certificates, opens the HTTP, HTTPS and optional home
 * listeners, mounts the services and waits for a stop signal. Services register their handlers
 * through get and post while being mounted, and at request time call take_fault, delay,
 * answer_fault and journal. A scenario can be swapped while requests run: one mutex guards the
 * fault rules, another the journal, and a generation counter frees requests stalled under the old
 * rules. Servers must exist before mounting, and routes and scenario are in place before the
 * listeners accept.
 */
#include "testkit/services/service_host.h"

#include "testkit/services/home_page_service.h"
#include "testkit/services/http_listen.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <thread>

extern char** environ;

namespace vornw::testkit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs a program found through PATH, without a shell, so arguments with spaces need no quoting.
// True only if it started, exited normally and returned 0; its output is discarded.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The spawn call finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so the wait is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Stalled requests wait here until their time passes or a release ends them.
std::mutex stall_mutex;
std::condition_variable stall_released;
// Counts releases. A fault carries the value from the moment it was taken, so a waiter can tell
// whether a release has happened since.
long stall_generation = 0;
bool stalls_closed = false;  // the double is stopping: nothing is held any more

long current_stall_generation() {
  std::lock_guard lock(stall_mutex);
  return stall_generation;
}

// Waits until a release after the fault was taken (in `generation`), or `limit`.
void hold_stall(std::chrono::milliseconds limit, long generation) {
  std::unique_lock lock(stall_mutex);
  // A fault taken after the last release carries the current generation and would wait its full
  // time, so the closed flag has to be checked as well.
  if (stalls_closed) return;
  // Comparing generations catches a release that came before the wait began: a fault taken at 4
  // whose request is still in its delay when the count goes to 5 returns at once. It also ignores
  // spurious wakeups.
  stall_released.wait_for(lock, limit, [&] { return stall_generation != generation; });
}

// Writes beside the target and renames over it, so a process watching for the file never reads
// half of it. The inner block closes the stream first, which flushes the text before the rename.
void write_whole(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, path);
}

}  // namespace

bool ensure_test_certificates(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto ca_key = (dir / "ca.key").string();
  const auto ca_pem = (dir / "ca.pem").string();
  const auto key = (dir / "server.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto pem = (dir / "server.pem").string();
  const auto ext = (dir / "server.ext").string();
  // With these three files present nothing is generated. The CA's key is not asked for, since it
  // is needed only for signing.
  if (fs::exists(ca_pem) && fs::exists(pem) && fs::exists(key)) return true;
  {
    std::ofstream out(ext);
    // Clients check the address they dialled against these names. One certificate covers both
    // loopback addresses, localhost and the home host, so the HTTPS and home listeners can share
    // it.
    out << "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:"
        << kOfficialHomeHost << "\n";
  }
  // The order matters: the CA comes first, then the server's key and request, then the signing
  // that needs both. The first failure stops the chain. Keys are left without a passphrase so that
  // openssl does not ask for one.
  return run_program({"openssl",
                      "req",
                      "-x509",
                      "-newkey",
                      "ec",
                      "-pkeyopt",
                      "ec_paramgen_curve:prime256v1",
                      "-nodes",
                      "-keyout",
                      ca_key,
                      "-out",
                      ca_pem,
                      "-days",
                      "3",
                      "-subj",
                      "/CN=vornw services test CA",
                      "-addext",
                      "basicConstraints=critical,CA:TRUE",
                      "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}) &&
         run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
         run_program({"openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", pem, "-days", "3", "-extfile", ext});
}

// Only the services are made here. The servers come into being in run, so get and post can be used
// only after that point.
ServiceHost::ServiceHost(HostOptions options) : options_(std::move(options)) {
  services_ = make_all_services();
}

ServiceHost::~ServiceHost() = default;

// Registers the handler on each listener and passes it that listener's label, which services write
// to the journal. The home listener takes part only if it exists by now.
void ServiceHost::post(const std::string& pattern, Handler handler) {
  http_->Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, "http");
  });
  https_->Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, "https");
  });
  if (home_) {
    home_->Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
      handler(req, res, "home");
    });
  }
}

// Works as post does; httplib also sends HEAD requests to these handlers.
void ServiceHost::get(const std::string& pattern, Handler handler) {
  http_->Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, "http");
  });
  https_->Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, "https");
  });
  if (home_) {
    home_->Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
      handler(req, res, "home");
    });
  }
}

// Walks the service's rules in order and returns the first that applies, with its counters updated
// under the lock. A rule without a path matches any path; one with an event name does not match a
// query that has none.
std::optional<json> ServiceHost::take_fault(const std::string& service, const FaultQuery& query) {
  std::lock_guard lock(mutex_);
  auto it = sections_.find(service);
  if (it == sections_.end()) return std::nullopt;
  for (auto& rule : it->second.faults) {
    const json& spec = rule.spec;
    if (spec.contains("path") && spec["path"] != query.path) continue;
    if (spec.contains("event_name")) {
      if (!query.event_name || spec["event_name"] != *query.event_name) continue;
    }
    // Counts matching requests that reach this rule, not those an earlier rule took. With skip 1
    // and times 2, requests 1 and 4 pass on to later rules and requests 2 and 3 get this fault.
    ++rule.seen;
    if (rule.seen <= spec.value("skip", 0)) continue;
    if (spec.contains("times") && rule.applied >= spec["times"].get<int>()) continue;
    ++rule.applied;
    // The caller gets a copy, which stays valid when a new scenario replaces the rules.
    json fault = spec;
    fault["index"] = rule.index;
    fault["stall_generation"] = current_stall_generation();
    return fault;
  }
  return std::nullopt;
}

// Without "until" this sleeps the full delay_ms. With it, the delay is an upper limit and the wait
// ends once the named file exists, checked every 20 ms.
void ServiceHost::delay(const json& fault) {
  const int ms = fault.value("delay_ms", 0);
  if (ms <= 0) return;
  const std::string gate = fault.value("until", "");
  if (gate.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // The steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(gate, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// True means the reply is filled and the handler must return; false means it should answer
// normally. A fault without "do" counts as "accept", so a rule can consist of a delay alone.
bool ServiceHost::answer_fault(const json& fault, httplib::Response& res) {
  const std::string action = fault.value("do", "accept");
  if (action == "accept") return false;
  if (action == "reject") {
    // The rejection travels in the body while the HTTP status stays 200, so a client has to read
    // the body to notice it.
    json body = {{"RES", fault.value("res", 1)}, {"ERR", fault.value("err", "rejected")}};
    res.status = 200;
    res.set_content(body.dump(), "application/json");
    return true;
  }
  if (action == "raw") {
    res.status = fault.value("status", 200);
    res.set_content(fault.value("body", ""), fault.value("content_type", "application/json"));
    return true;
  }
  if (action == "redirect") {
    res.status = fault.value("status", 302);
    res.set_header("Location", fault.value("location", "/"));
    res.set_content(fault.value("body", ""), "application/json");
    return true;
  }
  if (action == "stall") {
    // Holds this request's thread for up to ten minutes by default, or until a release; then the
    // client gets an empty 504.
    hold_stall(std::chrono::milliseconds(fault.value("stall_ms", 600000)),
               fault.value("stall_generation", current_stall_generation()));
    res.status = 504;
    res.set_content("", "text/plain");
    return true;
  }
  if (action == "drop") {
    res.status = 200;
    // The head promises a body, 64 bytes by default, but the provider fails at once, so httplib
    // closes the connection with none of it sent.
    res.set_content_provider(fault.value("declared_length", std::size_t{64}), "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (action == "truncate") {
    const std::string body = fault.value("body", "");
    // By default the declared length is 64 more than the body: a body of 10 bytes is announced as
    // 74, so the client is still waiting when the connection ends.
    const std::size_t declared = fault.value("declared_length", body.size() + 64);
    res.status = 200;
    res.set_content_provider(declared, "application/json",
                             [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                               if (!body.empty()) sink.write(body.data(), body.size());
                               return false;  // ends the connection mid-body
                             });
    return true;
  }
  // An unknown action answers 500, so a misspelt one in a scenario shows up in the test.
  res.status = 500;
  res.set_content("unknown fault action", "text/plain");
  return true;
}

void ServiceHost::release_stalls() {
  {
    // The counter changes under the lock so that a waiter cannot check it, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(stall_mutex);
    ++stall_generation;
  }
  stall_released.notify_all();
}

void ServiceHost::journal(json entry) {
  // Numbering and writing share one lock, so lines stand in the order of "seq" and do not
  // interleave. The file is opened and closed for each entry, which hands the line over before the
  // method returns.
  std::lock_guard lock(journal_mutex_);
  entry["seq"] = ++sequence_;
  std::ofstream out(options_.journal_file, std::ios::app | std::ios::binary);
  // The entry is dumped on one line. Bytes that are not valid UTF-8, as a client may send, are
  // replaced instead of making dump throw.
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void ServiceHost::set_scenario(const json& scenario) {
  // The rules are swapped before the release. The other way round, a request could take an old
  // stall just after the release and stay held.
  replace_sections(scenario);
  // Every stall taken from the old sections ends now.
  release_stalls();
}

void ServiceHost::replace_sections(const json& scenario) {
  std::lock_guard lock(mutex_);
  sections_.clear();
  for (auto& service : services_) {
    // A service the scenario does not name gets null, which puts it back to its defaults instead
    // of leaving the previous settings.
    const json section = scenario.is_object() && scenario.contains(service->name())
                             ? scenario[service->name()]
                             : json();
    Section s;
    if (section.is_object() && section.contains("faults")) {
      int index = 0;
      // The index is the rule's place in the list, as journaled by services. Both counters start
      // at 0, so sending the same scenario again restarts its skips and times.
      for (const auto& spec : section["faults"]) s.faults.push_back({spec, index++, 0, 0});
    }
    sections_[service->name()] = std::move(s);
    service->configure(section);
  }
}

// Returns 0 after a stop signal and 2 when a startup step fails. Failures before the listener
// threads start can simply return, since there is nothing to join yet.
int ServiceHost::run() {
  if (!ensure_test_certificates(options_.tls_dir)) {
    std::cerr << "vornw-services: cannot make the test certificates\n";
    return 2;
  }
  http_ = std::make_unique<httplib::Server>();
  https_ = std::make_unique<httplib::SSLServer>((options_.tls_dir / "server.pem").c_str(),
                                                (options_.tls_dir / "server.key").c_str());
  reply_without_delay(*http_);
  reply_without_delay(*https_);
  if (!https_->is_valid()) {
    std::cerr << "vornw-services: the HTTPS listener cannot use the certificate\n";
    return 2;
  }
  // The home server has to exist before the services are mounted, because get and post skip it
  // when it is null. Its port is fixed, so it does not appear in the port file.
  if (!options_.home_address.empty()) {
    home_ = std::make_unique<httplib::SSLServer>((options_.tls_dir / "server.pem").c_str(),
                                                 (options_.tls_dir / "server.key").c_str());
    reply_without_delay(*home_);
    if (!home_->bind_to_port(options_.home_address, 443)) {
      std::cerr << "vornw-services: cannot bind the home page's listener on " << options_.home_address << ":443\n";
      return 2;
    }
  }
  json scenario;
  if (!options_.scenario_file.empty()) {
    std::ifstream in(options_.scenario_file);
    scenario = json::parse(in);
  }
  // Mounting gives each service its host pointer and routes. Without a scenario file the value
  // stays null and all services are configured with their defaults.
  for (auto& service : services_) service->mount(*this);
  set_scenario(scenario);

  post("/_control/scenario",
       [this](const httplib::Request& req, httplib::Response& res, const std::string&) {
         // The body is parsed before anything changes, so malformed JSON leaves the current
         // scenario in force. The reply comes after the swap, so a client that waits for it meets
         // the new rules.
         set_scenario(json::parse(req.body));
         res.set_content("{}", "application/json");
       });
  get("/_control/health", [](const httplib::Request&, httplib::Response& res, const std::string&) {
    res.set_content("{}", "application/json");
  });

  // The system picks free ports, so several doubles can run side by side on loopback.
  const int http_port = http_->bind_to_any_port("127.0.0.1");
  const int https_port = https_->bind_to_any_port("127.0.0.1");
  if (http_port <= 0 || https_port <= 0) {
    std::cerr << "vornw-services: cannot bind the loopback listeners\n";
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals are blocked before any listener thread starts, because threads inherit the mask.
  // Otherwise a signal could reach one of them and end the process by its default action instead
  // of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The ports are told once every listener runs: a stop before then would be lost.
  std::thread http_thread = listen_in_background(*http_);
  std::thread https_thread = listen_in_background(*https_);
  std::thread home_thread = home_ ? listen_in_background(*home_) : std::thread();
  write_whole(options_.port_file, json{{"http", http_port}, {"https", https_port}}.dump());

  int received = 0;
  sigwait(&signals, &received);
  {
    // Closing comes before the release, so a request that takes a stall during the shutdown is not
    // held either. A held request would keep its server's thread from being joined.
    std::lock_guard lock(stall_mutex);
    stalls_closed = true;
  }
  release_stalls();
  http_->stop();
  https_->stop();
  if (home_) home_->stop();
  http_thread.join();
  https_thread.join();
  // Without a home address this thread object is empty, and joining it would throw.
  if (home_thread.joinable()) home_thread.join();
  return 0;
}

}  // namespace vornw::testkit
