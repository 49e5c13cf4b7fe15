#pragma once
// The loopback services double: one HTTP and one HTTPS listener on ephemeral
// loopback ports, a scenario (JSON, one section per service) with scripted
// faults, and a journal of every request (JSON lines). Each remote service is
// a Service that mounts its routes below a path prefix of its own.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vornw::testkit {

class ServiceHost;

class Service {
 public:
  virtual ~Service() = default;
  // The scenario section and the journal's "service" value.
  virtual std::string name() const = 0;
  // Registers the service's routes.
  virtual void mount(ServiceHost& host) = 0;
  // Takes the service's section of a new scenario (null when absent).
  virtual void configure(const nlohmann::json& section) = 0;
};

// Every service the double plays; a new service is one more line here.
std::vector<std::unique_ptr<Service>> make_all_services();

// One scripted fault of a scenario section's "faults" list.
//   path        request path below the service prefix ("sdk_init", "/auth/report"); absent: any
//   event_name  the body's "event_name"; absent: any
//   skip        matching requests let through before the fault applies (default 0)
//   times       how many requests it applies to (default: every one)
//   delay_ms    wait before answering
//   until       a file: the wait ends early once it exists (a test opens the
//               gate when it has seen what the wait keeps on screen)
//   do          "accept" (the normal answer, after the delay), "reject" (res, err),
//               "raw" (status, content_type, body), "truncate" (body, declared_length),
//               "redirect" (status, location, body), "drop" (the status line and
//               headers of a reply with a body, then the connection closes before
//               the body: a reply cut at its start), "stall" (no answer: the request
//               is held until the client gives up, `stall_ms` passes (default
//               600000), the scenario is replaced or the double stops; then 504)
struct FaultRule {
  nlohmann::json spec;
  int index = 0;
  int seen = 0;
  int applied = 0;
};

struct FaultQuery {
  std::string path;
  std::optional<std::string> event_name;
};

struct HostOptions {
  std::filesystem::path scenario_file;  // optional
  std::filesystem::path journal_file;
  std::filesystem::path port_file;  // {"http": port, "https": port}, written once listening
  std::filesystem::path tls_dir;    // ca.pem, server.pem, server.key (made when missing)
  // When set, a third listener (HTTPS on port 443 of this address) serves the
  // same routes: the official home page's address in a private network.
  std::string home_address;
};

class ServiceHost {
 public:
  using Handler =
      std::function<void(const httplib::Request&, httplib::Response&, const std::string& listener)>;

  explicit ServiceHost(HostOptions options);
  ~ServiceHost();

  void post(const std::string& pattern, Handler handler);
  void get(const std::string& pattern, Handler handler);

  // The first fault of the service's section that matches, counted; none when
  // no fault applies to this request.
  std::optional<nlohmann::json> take_fault(const std::string& service, const FaultQuery& query);
  // Sleeps for the fault's delay.
  static void delay(const nlohmann::json& fault);
  // Answers with the fault's reply unless it is "accept"; false for "accept".
  // A "stall" holds the calling thread until it ends (see FaultRule).
  static bool answer_fault(const nlohmann::json& fault, httplib::Response& res);
  // Ends every stall held now (a new scenario, the double stopping).
  static void release_stalls();

  // Appends one line to the journal (a sequence number is added).
  void journal(nlohmann::json entry);

  // Replaces the scenario: every service gets its section, fault counters restart.
  void set_scenario(const nlohmann::json& scenario);

  // Binds both listeners, writes the port file and serves until SIGTERM or SIGINT.
  int run();

 private:
  struct Section {
    std::vector<FaultRule> faults;
  };
  void replace_sections(const nlohmann::json& scenario);

  HostOptions options_;
  std::vector<std::unique_ptr<Service>> services_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::unique_ptr<httplib::SSLServer> home_;
  std::mutex mutex_;
  std::map<std::string, Section> sections_;
  std::mutex journal_mutex_;
  long sequence_ = 0;
};

// Makes a test CA and a server certificate for 127.0.0.1, ::1, localhost and the
// official home host (home_page_service.h) in the folder with the openssl
// program, unless they are there. False on failure.
bool ensure_test_certificates(const std::filesystem::path& dir);

}  // namespace vornw::testkit
