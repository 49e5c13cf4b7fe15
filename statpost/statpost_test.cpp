// libStatpost.so in processes of its own (it reads its settings when it is
// loaded) against the telemetry service of the loopback services double.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/services/harness.h"
#include "testkit/support/launcher/hostile_peer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vornw::testkit::ChildRun;
using vornw::testkit::ServicesDouble;
using vornw::testkit::TempDir;

// The double and the library both get this key, in start() and in the environment settings. The
// md5 values the tests expect for "sign" are computed over it, so a change here means recomputing
// them.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// ---- reading the INI stores as bytes, without the library's code ----

std::string utf16le_to_utf8(std::string_view bytes) {
  // A surrogate pair is joined into one code point before encoding, so a character beyond U+FFFF
  // comes out as one four-byte sequence. An odd byte at the end is dropped, because the loop asks
  // for two bytes.
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: the bytes 2D 4E give 0x4E2D. The casts to unsigned char keep bytes
    // of 0x80 and above from being sign-extended into the upper bits.
    char32_t c =
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                     (static_cast<unsigned char>(bytes[i + 3]) << 8);
      // Worked for the pair D83D DE00: 0x3D << 10 is 0xF400, the low half adds 0x200, and with
      // 0x10000 the result is 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the second half of the pair; the loop's own step then covers the first half.
      i += 2;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes carry 4 + 6 + 6 bits: 0x4E2D becomes E4 B8 AD.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Four bytes carry 3 + 6 + 6 + 6 bits: 0x1F600 becomes F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A file that cannot be opened reads as an empty text, so a missing store looks like one without
// sections or keys to the helpers built on this.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's text (UTF-16LE decoded when it has the byte-order mark).
std::string ini_text(const fs::path& path) {
  std::string bytes = read_bytes(path);
  // The two bytes of the mark are cut off before decoding, otherwise the first line would begin
  // with U+FEFF and a section header there would not be recognised.
  if (bytes.starts_with("\xFF\xFE")) return utf16le_to_utf8(std::string_view(bytes).substr(2));
  return bytes;
}

using IniKeys = std::vector<std::pair<std::string, std::string>>;

// The keys of one section, in file order.
IniKeys ini_section(const fs::path& path, const std::string& section) {
  // Repeated keys are all kept, and a missing file or section gives an empty list. Tests can
  // therefore check the order and the number of keys as well as their values.
  IniKeys keys;
  std::istringstream in(ini_text(path));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // The stores may end lines with CR LF while getline removes just the LF. A CR left on would
    // spoil the header comparison and become part of a value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Any header line decides anew: the wanted one opens the section, every other one closes it.
      // The name must match exactly, including case.
      inside = line == "[" + section + "]";
      continue;
    }
    // The line is split at its first equals sign, so a value may contain more of them. A line
    // without one is passed over.
    auto eq = line.find('=');
    if (inside && eq != std::string::npos)
      keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

// Returns the first match. A missing key gives nullopt and a key with nothing after the sign gives
// an empty text; the PUBPROP checks depend on that difference. The file is read again on every
// call, so the answer reflects what the last child process left.
std::optional<std::string> ini_value(const fs::path& path, const std::string& section,
                                     const std::string& key) {
  for (auto& [k, v] : ini_section(path, section)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Replaces the whole file and writes no byte-order mark, so the library meets a plain single-byte
// store. Binary mode keeps the CR LF as given, and the temporary stream is closed at the end of
// the statement, before a child process can open the file.
void write_ascii(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A one-connection-at-a-time HTTP peer that keeps the raw bytes of each
// request, for what a parsing server cannot show (header spelling).
class RawPeer {
 public:
  // Takes one reply per expected connection, in order. The port is left at 0 so that the system
  // picks a free one, which getsockname then reads back for port().
  explicit RawPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // The thread starts after listen, so a client may connect as soon as the constructor returns.
    // Starting it in the body rather than in the initialiser list also matters: mutex_ and
    // requests_ are declared after thread_ and must exist before serve() uses them.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the listening socket down wakes a blocked accept4, which makes serve() return.
    // Without that, this join would wait forever whenever fewer clients came than there are
    // replies.
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    // Hands out a copy under the lock, because serve() may still be appending on its own thread.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    // One connection uses up one reply. After the last reply the thread ends, and further
    // connections are not answered.
    for (const auto& reply : replies_) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The way out when the destructor has shut the socket down.
      if (conn < 0) return;
      std::string raw;
      char buffer[4096];
      // A request may arrive in several pieces, so the end is looked for again after every
      // receive: first the blank line, then as many body bytes as the length header announces.
      for (;;) {
        const auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto at = raw.find("Content-Length: ");
          // 16 is the length of "Content-Length: " with its blank, and stoul stops at the CR after
          // the digits. Without the header the body counts as empty.
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 16));
          // The 4 covers the blank line's CR LF CR LF. With the head ending at 100 and a length of
          // 20, reading stops once 124 bytes are there.
          if (raw.size() >= head_end + 4 + length) break;
        }
        const ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
        // The client closed or the receive failed: what has come so far is recorded as the
        // request.
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // The request is recorded before the reply goes out, so a client that has its answer is
        // sure to be found in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(raw);
      }
      // The exact length and the close tell the client where the reply ends, and the next request
      // then comes over a new connection, as the loop expects.
      const std::string response = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(reply.size()) + "\r\n\r\n" + reply;
      ::send(conn, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// 32 lower-case hex digits without dashes: a 4 in the 13th place and one of 8, 9, a, b in the
// 17th, as in a random UUID. The digit right after each of these two runs from 0 to e. Both the
// ids of stored events and a newly made device id are matched against it.
const std::regex kRandomId("[0-9a-f]{12}4[0-9a-e][0-9a-f]{2}[89ab][0-9a-e][0-9a-f]{14}");

// ---- the fixture: a program-data folder, the double, and the two drivers ----

class StatpostTest : public ::testing::Test {
 protected:
  // Creates just the data folder. The double is started by start(), because a test has to hand
  // over its faults first.
  void SetUp() override {
    program_data_ = dir_.path() / "ProgramData";
    fs::create_directories(program_data_);
  }

  // Starts the double and fills the environment for the children. It overwrites the Production,
  // fallback and CA entries, so a test that wants other values sets them after this call and
  // before a run.
  void start(json faults = json::array(), json extra = json::object()) {
    json telemetry = {{"sign_key", kKey}, {"faults", faults}};
    // Members of `extra` replace those of the same name, which is how a test picks the upload
    // token.
    telemetry.update(extra);
    double_ =
        std::make_unique<ServicesDouble>(dir_.path() / "services", json{{"telemetry", telemetry}});
    env_["ProgramData"] = program_data_.string();
    // A fixed time zone keeps the children independent of the machine's own setting.
    env_["TZ"] = "UTC";
    env_["VORNW_STATPOST_PRODUCTION_URL"] = double_->http_url("/telemetry/");
    env_["VORNW_STATPOST_PRODUCTION_KEY"] = kKey;
    env_["VORNW_TELEMETRY_ENDPOINT"] = std::nullopt;
    env_["VORNW_TELEMETRY_PRIVATE_KEY"] = std::nullopt;
    env_["VORNW_STATPOST_CA_FILE"] = std::nullopt;
  }

  // Runs a script of class calls; the results, one per step.
  std::vector<json> run_class(const json& script) {
    // The class is driven in a child process because the library reads its settings while being
    // loaded; new settings need a new process. Steps go in as one JSON array and results come back
    // as one JSON value per line.
    const fs::path script_file = dir_.path() / "script.json";
    const fs::path results_file = dir_.path() / "results.jsonl";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the child starts.
    std::ofstream(script_file) << script.dump();
    last_ = vornw::testkit::run_child(
        {STATPOST_CLASS_DRIVER, script_file.string(), results_file.string()}, env_);
    EXPECT_EQ(last_.exit_code, 0) << last_.err;
    std::vector<json> results;
    std::ifstream in(results_file);
    std::string line;
    while (std::getline(in, line)) results.push_back(json::parse(line));
    // With one line per step, results[i] belongs to step i of the script, and the tests index by
    // that.
    EXPECT_EQ(results.size(), script.size()) << last_.err;
    return results;
  }

  // Calls the flat functions from the C program; the codes, one per call.
  std::vector<std::string> run_c(const std::vector<std::string>& calls) {
    // Arguments follow their function's name in one flat list, for example "eventReport", "ev",
    // "{}", and an answer comes back as "eventReport 100".
    const fs::path results_file = dir_.path() / "c-results.txt";
    std::vector<std::string> argv = {STATPOST_C_DRIVER, STATPOST_LIBRARY, results_file.string()};
    argv.insert(argv.end(), calls.begin(), calls.end());
    last_ = vornw::testkit::run_child(argv, env_);
    EXPECT_EQ(last_.exit_code, 0) << last_.err;
    std::vector<std::string> codes;
    std::ifstream in(results_file);
    // Name and code are read as words separated by white space and joined again with a single
    // blank for the comparisons.
    std::string name, code;
    while (in >> name >> code) codes.push_back(name + " " + code);
    return codes;
  }

  // The double's record grows over the whole test: a second child run adds to the requests of the
  // first, so counts are totals.
  std::vector<json> journal() { return double_->journal("telemetry"); }

  // The record form: "game_id" and both times are numbers. The literal body and its md5 in the
  // first test are built from these values, so a change here has to be carried over there.
  static json launcher_params() {
    return json{{"game_id", 100882},
                {"channel", "vorn_platform_100882_platform"},
                {"event_name", "init"},
                {"device_id", "dev-1"},
                {"device_model", "Windows"},
                {"os", "PC_lanucher"},
                {"os_version", "Win7 "},
                {"sdk_version", "1.0"},
                {"manufacturer", "Intel"},
                {"app_version", "1.0.0"},
                {"install_time", 1600000000000},
                {"ram", "1.2/4"},
                {"disk", "30/200"},
                {"client_time", 1700000000000}};
  }
  // The app-id form: "appid" is a text and "client_time" a formatted time text. A non-empty
  // account makes a successful initialisation send a login report as well, which raises the number
  // of requests a test sees.
  static json appid_params(const std::string& account = "") {
    return json{{"appid", "100882"},
                {"channel", "vorn_platform_100882"},
                {"event_name", "init"},
                {"device_id", "dev-2"},
                {"device_model", "Windows"},
                {"os", "PC"},
                {"os_version", "Windows"},
                {"sdk_version", "1.0"},
                {"manufacturer", "Intel"},
                {"app_version", "1.0.0"},
                {"install_time", 1700000000},
                {"ram", "1.2/4"},
                {"disk", "30/200"},
                {"client_time", "2024-05-01 09:04:05.007"},
                {"account_id", account},
                {"uid", "u-1"},
                {"guid", "g-1"}};
  }

  // The failed-event store, the user cache and the shared device-id database, in that order. The
  // first two share a folder; the third lies in one of its own.
  fs::path data_db() const { return program_data_ / "fwreport" / "data.db"; }
  fs::path usercache_db() const { return program_data_ / "fwreport" / "usercache.db"; }
  fs::path vornnet_db() const { return program_data_ / "Vorn.net" / "Vornnet.db"; }

  // A missing or empty value gives JSON null, while a store whose events have all been sent gives
  // {}. Tests compare with json::object() to tell "emptied" from "never written".
  json stored_events() {
    auto value = ini_value(data_db(), "FENWICKDATA", "DATA");
    return value && !value->empty() ? json::parse(*value) : json();
  }

  // The double lists under "problems" what it objects to in a request; the whole request is
  // printed when there is something.
  static void expect_clean(const std::vector<json>& requests) {
    for (const auto& r : requests) EXPECT_TRUE(r["problems"].empty()) << r.dump();
  }

  // Declared first so that it is destroyed last: the double works in a folder below it and must be
  // gone before the files are removed.
  TempDir dir_;
  fs::path program_data_;
  std::unique_ptr<ServicesDouble> double_;
  std::map<std::string, std::optional<std::string>> env_;
  // Exit code and output of the latest child; the next run replaces it.
  ChildRun last_;
};

// ---- the launcher's road: record-form initialisation and events ----

TEST_F(StatpostTest, LauncherInitialisesOverHttpsAndReportsRecordFormEvents) {
  start(json::array(), {{"token", "s3cr3t-upload-token"}});
  env_["VORNW_STATPOST_PRODUCTION_URL"] = double_->https_url("/telemetry/");
  env_["VORNW_STATPOST_CA_FILE"] = double_->ca_file().string();
  // The same step is used twice on purpose, so that the two request bodies can be compared byte
  // for byte.
  const json report = {
      {"op", "report_record"}, {"event", "lanucher:ePointLauncherRun1"}, {"time", 1700000000123}};
  auto results = run_class(json::array({{{"op", "new"}, {"env", 1}},
                                        {{"op", "initialize"}, {"params", launcher_params()}},
                                        report,
                                        report,
                                        {{"op", "is_inited"}},
                                        {{"op", "current_params"}}}));
  EXPECT_EQ(results[1]["result"], true);
  EXPECT_EQ(results[2]["result"], true);
  // The record form takes the token but leaves the object uninitialised and its current parameters
  // empty, as the two checks after this one show.
  EXPECT_EQ(results[4]["result"], false);
  EXPECT_EQ(results[5]["result"]["appid"], "");
  EXPECT_EQ(results[5]["result"]["client_time"], "");

  auto requests = journal();
  ASSERT_EQ(requests.size(), 3u);
  expect_clean(requests);
  EXPECT_EQ(requests[0]["listener"], "https");
  EXPECT_EQ(requests[0]["path"], "/telemetry/sdk_init");
  // The initialisation goes out without the header; there is no token yet.
  EXPECT_TRUE(requests[0]["authorization"].is_null());
  // Sign: md5("100882" "vorn_platform_100882_platform" "dev-1" "init" "1700000000000" key), by
  // md5sum.
  EXPECT_EQ(
      requests[0]["body"],
      R"({"account_id":"","app_version":"1.0.0","channel":"vorn_platform_100882_platform",)"
      R"("client_time":1700000000000,"device_id":"dev-1","device_model":"Windows","disk":"30/200",)"
      R"("event_name":"init","game_id":100882,"install_time":1600000000000,"manufacturer":"Intel",)"
      R"("normal_account":"","os":"PC_lanucher","os_version":"Win7 ","ram":"1.2/4","report_server":1,)"
      R"("sdk_version":"1.0","sign":"cc5f8c478e866cc564fe2fb2de04783e"})");
  // The token follows the word directly, without a blank.
  EXPECT_EQ(requests[1]["authorization"], "BEARERs3cr3t-upload-token");
  EXPECT_EQ(requests[1]["path"], "/telemetry/auth/report");
  EXPECT_EQ(requests[1]["body"], requests[2]["body"]);  // no per-send value in the body
  // Properties that were not given still become an object holding the record's four identity
  // texts, here empty.
  EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["properties"],
            json::parse(R"({"guid":"","role_id":"","role_lv":"","uid":""})"));

  EXPECT_NE(last_.out.find("SDK initialized successfully, token: "), std::string::npos);
  EXPECT_NE(last_.out.find("SDK ReportCustomEvent successfully"), std::string::npos);
  // The token is a secret: never printed.
  EXPECT_EQ(last_.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(last_.err.find("s3cr3t"), std::string::npos);
  // The record-form road never touches the stores.
  EXPECT_FALSE(fs::exists(program_data_ / "fwreport"));
}

// Shows which side wins when the caller's properties meet the record: the four identity members
// come from the record, and other members of the caller stay.
TEST_F(StatpostTest, RecordFormPropertiesTakeTheRecordsIdentity) {
  start();
  const json params = {{"guid", "G"}, {"role_id", "R"}, {"role_lv", "9"}, {"uid", "U"}};
  auto results = run_class(json::array({
      {{"op", "new"}},
      {{"op", "initialize"}, {"params", launcher_params()}},
      {{"op", "report_record"}, {"event", "a"}, {"props", "not json"}, {"params", params}},
      {{"op", "report_record"},
       {"event", "b"},
       {"props", R"({"uid":"mine","x":1})"},
       {"params", params}},
      {{"op", "report_record"}, {"event", "c"}, {"props", "[1,2]"}},
      {{"op", "report_record"}, {"event", "d"}, {"props", "中文"}},
  }));
  auto requests = journal();
  ASSERT_EQ(requests.size(), 5u);
  expect_clean(requests);
  // The index counts requests, and request 0 is the initialisation, so props(1) belongs to event
  // "a".
  auto props = [&](int i) {
    return json::parse(requests[i]["body"].get<std::string>())["properties"];
  };
  EXPECT_EQ(props(1),
            json::parse(
                R"({"event_remark":"not json","guid":"G","role_id":"R","role_lv":"9","uid":"U"})"));
  // The caller's "uid" of "mine" gives way to the record's "U", while "x" is kept.
  EXPECT_EQ(props(2), json::parse(R"({"guid":"G","role_id":"R","role_lv":"9","uid":"U","x":1})"));
  // An array is valid JSON but not an object, so it travels as a remark in its original spelling.
  EXPECT_EQ(props(3)["event_remark"], "[1,2]");
  // Characters outside ASCII travel as raw UTF-8, not as \u escapes.
  EXPECT_NE(requests[4]["body"].get<std::string>().find("\"event_remark\":\"中文\""),
            std::string::npos);
}

// ---- transport failures and the replies' forms ----

TEST_F(StatpostTest, TransportFailuresBecomeTheTimeoutReply) {
  // 1500 ms is longer than the default time-out of 1000 ms, so the library gives up before this
  // reply is sent.
  start(json::parse(R"([{"path":"sdk_init","event_name":"init","delay_ms":1500}])"));
  // A reply without end, at full speed: no more of it is kept than a reply
  // can hold.
  namespace peer = vornw::launcher::testing;
  const TempDir nothing;
  peer::HostilePeer endless(nothing.path(),
                            {peer::PeerProtocol::http, peer::PeerPhase::body, peer::PeerFault::endless_body, ""});
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> ca;
  };
  // Four different ways for a transfer to fail. The HTTPS case names no CA file, so the double's
  // certificate is checked against the system store; the last case aims at a port where no service
  // is expected.
  const Case cases[] = {
      {"stalled reply", double_->http_url("/telemetry/"), std::nullopt},
      {"endless reply", endless.url("t") + "/", std::nullopt},
      {"untrusted certificate", double_->https_url("/telemetry/"), std::nullopt},
      {"connection refused", "http://127.0.0.1:1/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Set anew for every case, each of which gets its own child process, since a loaded library
    // does not look at the settings again.
    env_["VORNW_STATPOST_PRODUCTION_URL"] = c.url;
    env_["VORNW_STATPOST_CA_FILE"] = c.ca;
    // The failure is observed twice: through initialize, which reports it as a refusal, and
    // through the plain send, which shows the reply text itself. The send uses the same path and
    // event name, so the stalling fault applies to it too.
    auto results = run_class(json::array(
        {{{"op", "new"}},
         {{"op", "initialize"}, {"params", launcher_params()}},
         {{"op", "send"}, {"url", c.url + "sdk_init"}, {"body", {{"event_name", "init"}}}}}));
    EXPECT_EQ(results[1]["result"], false) << c.what;
    EXPECT_NE(last_.err.find("curl_easy_perform() failed: "), std::string::npos) << c.what;
    EXPECT_NE(last_.err.find("SDK initialization failed, error: report server timeout ."),
              std::string::npos)
        << c.what << last_.err;
    // The synthesised reply has the form of a service reply with a non-zero "RES", so callers can
    // treat it like an ordinary rejection.
    EXPECT_EQ(results[2]["result"]["reply"], R"({"ERR":"report server timeout .","RES":-1})")
        << c.what;
    EXPECT_EQ(results[2]["result"]["unused"], "untouched");
  }
}

// The HTTP status plays no part in the verdict; it comes from "RES" and, on rejection, "ERR". The
// cases use the record form, which does not keep rejected events, so no resend disturbs the
// counts.
TEST_F(StatpostTest, RepliesAreReadStrictlyWhateverTheirStatus) {
  struct Case {
    const char* event;
    json fault;
    bool accepted;
    const char* err_line;  // expected on the standard error stream
    const char* out_line;  // expected on the standard output stream
  };
  // "RES" must be a number or a boolean. 0.7 is cut to 0 and accepted; true counts as non-zero and
  // is rejected. 4294967296 is 2^32, which would become 0 if narrowed to 32 bits, so its rejection
  // shows that this does not happen. A rejection also needs a text in "ERR": without one, or with
  // the number 5, the reply counts as unreadable.
  const std::vector<Case> cases = {
      {"s500",
       {{"do", "raw"}, {"status", 500}, {"body", R"({"RES":0})"}},
       true,
       nullptr,
       "SDK ReportCustomEvent successfully"},
      {"html",
       {{"do", "raw"}, {"content_type", "text/html"}, {"body", "<html>busy</html>"}},
       false,
       "Error parsing JSON response: ",
       nullptr},
      {"empty", {{"do", "raw"}, {"body", ""}}, false, "Error parsing JSON response: ", nullptr},
      {"cut",
       {{"do", "truncate"}, {"body", R"({"RES":0,)"}},
       false,
       "Error parsing JSON response: ",
       nullptr},
      {"moved",
       {{"do", "redirect"}, {"location", "/telemetry/auth/report"}},
       false,
       "Error parsing JSON response: ",
       nullptr},
      {"restext",
       {{"do", "raw"}, {"body", R"({"RES":"0"})"}},
       false,
       "Error parsing JSON response: ",
       nullptr},
      {"resbool",
       {{"do", "raw"}, {"body", R"({"RES":true,"ERR":"flag"})"}},
       false,
       nullptr,
       "SDK ReportCustomEvent failed, error: flag"},
      {"resfrac",
       {{"do", "raw"}, {"body", R"({"RES":0.7})"}},
       true,
       nullptr,
       "SDK ReportCustomEvent successfully"},
      {"reshuge",
       {{"do", "raw"}, {"body", R"({"RES":4294967296,"ERR":"huge"})"}},
       false,
       nullptr,
       "SDK ReportCustomEvent failed, error: huge"},
      {"noerr",
       {{"do", "raw"}, {"body", R"({"RES":3})"}},
       false,
       "Error parsing JSON response: ",
       nullptr},
      {"errnum",
       {{"do", "raw"}, {"body", R"({"RES":3,"ERR":5})"}},
       false,
       "Error parsing JSON response: ",
       nullptr},
  };
  json faults = json::array();
  json script =
      json::array({{{"op", "new"}}, {{"op", "initialize"}, {"params", launcher_params()}}});
  // Fault and script step share the event name, which ties a prepared reply to its case. The
  // double takes its faults when it starts, so start() has to wait until the list is complete.
  for (const auto& c : cases) {
    json fault = c.fault;
    fault["path"] = "auth/report";
    fault["event_name"] = c.event;
    faults.push_back(fault);
    script.push_back({{"op", "report_record"}, {"event", c.event}});
  }
  start(faults);
  auto results = run_class(script);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Steps 0 and 1 create and initialise the object, so case i has its result at i + 2.
    EXPECT_EQ(results[i + 2]["result"], cases[i].accepted) << cases[i].event;
  }
  // Each case's own lines: run them one by one is slow, so check presence and counts.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The seven are html, empty, cut, moved, restext, noerr and errnum.
  EXPECT_EQ(count(last_.err, "Error parsing JSON response: "), 7u) << last_.err;
  // The two accepted cases, s500 and resfrac.
  EXPECT_EQ(count(last_.out, "SDK ReportCustomEvent successfully"), 2u);
  EXPECT_NE(last_.out.find("SDK ReportCustomEvent failed, error: flag"), std::string::npos);
  EXPECT_NE(last_.out.find("SDK ReportCustomEvent failed, error: huge"), std::string::npos);
  // A truncated reply is not a timeout: the bytes that came are the reply.
  EXPECT_EQ(last_.err.find("report server timeout"), std::string::npos);
  // The cut reply still makes the transfer itself fail, so this line appears even though the bytes
  // received go on to be parsed.
  EXPECT_NE(last_.err.find("curl_easy_perform() failed: "), std::string::npos);
  // The redirect is not followed.
  EXPECT_EQ(journal().size(), cases.size() + 1);
}

// A reply with "RES" 0 is not enough: "MSG" must also be a text that can serve as token. The four
// faults apply once each, so the four identical initialisations meet them in turn: a number, no
// member, a text with a line break, and a plain rejection.
TEST_F(StatpostTest, InitialisationRefusesUnreadableOrUnsafeTokens) {
  start(json::parse(R"([
    {"path":"sdk_init","times":1,"do":"raw","body":"{\"RES\":0,\"MSG\":5}"},
    {"path":"sdk_init","times":1,"do":"raw","body":"{\"RES\":0}"},
    {"path":"sdk_init","times":1,"msg":"tok\r\nX-Injected: 1"},
    {"path":"sdk_init","times":1,"do":"reject","res":9,"err":"app unknown"}
  ])"));
  auto results = run_class(json::array({{{"op", "new"}},
                                        {{"op", "initialize_new"}, {"params", appid_params()}},
                                        {{"op", "initialize_new"}, {"params", appid_params()}},
                                        {{"op", "initialize_new"}, {"params", appid_params()}},
                                        {{"op", "initialize_new"}, {"params", appid_params()}},
                                        {{"op", "is_inited"}},
                                        {{"op", "report_location"},
                                         {"game_id", 7},
                                         {"channel", "ch"},
                                         {"device_id", "dev3"},
                                         {"guid", -1},
                                         {"location", "loc"},
                                         {"time", 42}}}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(results[i]["result"], false) << i;
  EXPECT_EQ(results[5]["result"], false);
  EXPECT_NE(last_.err.find("SDK initialization failed, error: app unknown"), std::string::npos);
  // The token becomes part of a header line, where a CR LF would begin a further header; such a
  // token is refused as a whole.
  EXPECT_NE(last_.err.find("the upload token holds control characters"), std::string::npos);
  auto requests = journal();
  // Four initialisations and the location report, which is sent although the object is not
  // initialised.
  ASSERT_EQ(requests.size(), 5u);
  // No token was taken, so the location report carries the bare header.
  EXPECT_EQ(requests[4]["authorization"], "BEARER");
  // The base URL ends in a slash and this path begins with one; neither is removed.
  EXPECT_EQ(requests[4]["path"], "/telemetry//vornw/user/location");
  const json location = json::parse(requests[4]["body"].get<std::string>());
  EXPECT_FALSE(location.contains("event_name"));
  // md5("7" "ch" "dev3" "-1" "loc" "42" key), by md5sum.
  EXPECT_EQ(location["sign"], "d69263099867b1ca971e77b704b42291");
}

TEST_F(StatpostTest, AccountPropertyArgumentsAndObjectMovesFollowTheRules) {
  start();
  // Builds one account-property step. The script places these at positions 2 to 8, which the index
  // lists below refer to.
  auto report = [](json props) { return json{{"op", "report_account"}, {"props", props}}; };
  auto results = run_class(json::array({
      {{"op", "new"}},
      {{"op", "initialize_new"}, {"params", appid_params()}},
      report({{"oper_type", 0}}),
      report({{"oper_type", -1}}),
      report({{"oper_type", true}}),
      report({{"oper_type", "1"}}),
      report(json()),
      report({{"level", 1}}),
      report({{"oper_type", 2.5}}),
      {{"op", "del_pub"}, {"name", "a"}},
      {{"op", "set_pub"}, {"text", R"({ "b" : 1 })"}},
      {{"op", "del_pub"}, {"name", "a"}},
      {{"op", "move"}, {"obj", 0}, {"to", 1}},
      {{"op", "is_inited"}, {"obj", 0}},
      {{"op", "current_params"}, {"obj", 0}},
      {{"op", "current_params"}, {"obj", 1}},
      {{"op", "copy"}, {"obj", 1}, {"to", 2}},
      {{"op", "is_inited"}, {"obj", 2}},
      {{"op", "hello"}, {"text", "ab"}},
  }));
  // Zero, a negative number and true all answer false without an error; true is not taken as 1.
  for (int i : {2, 3, 4}) EXPECT_EQ(results[i]["result"], false) << i;
  // Index 9 removes a public property while none are stored; the empty text is not a JSON object,
  // so that throws as well.
  for (int i : {5, 6, 7, 9}) EXPECT_TRUE(results[i].contains("exception")) << i;
  // A missing "oper_type" is the type error of any value that is no number.
  for (int i : {5, 6, 7}) {
    EXPECT_NE(results[i].value("exception", "").find("type_error"), std::string::npos) << results[i].dump();
  }
  // 2.5 is greater than 0 and is sent as it is; whole numbers are not required.
  EXPECT_EQ(results[8]["result"], true);
  // Removing a name that is not there still succeeds, once the stored text is an object.
  EXPECT_EQ(results[11]["result"], true);
  EXPECT_EQ(ini_value(usercache_db(), "FENWICKDATA", "PUBPROP"),
            R"({"b":1})");                 // rewritten compactly
  EXPECT_EQ(results[13]["result"], true);  // a moved-from object keeps its flag
  EXPECT_EQ(results[14]["result"]["appid"], "");
  // Moving the parameters moves their texts and copies their numbers.
  EXPECT_EQ(results[14]["result"]["install_time"], 1700000000);
  EXPECT_EQ(results[15]["result"]["appid"], "100882");
  // The copy takes over the flag, so it can be used without another initialisation.
  EXPECT_EQ(results[17]["result"], true);
  EXPECT_EQ(results[18]["result"], json({{"code", 100}, {"text", "ab1234dddd56"}}));
  auto requests = journal();
  ASSERT_EQ(requests.size(), 2u);  // the initialisation and the one valid report
  expect_clean(requests);
  EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["properties"]["oper_type"], 2.5);
}

// Uses the raw peer because the exact spelling and spacing of the header lines is the subject
// here.
TEST_F(StatpostTest, HeadersAreSpelledExactly) {
  start();
  // The first reply accepts with an empty token, which brings about the bare header in the two
  // requests after it.
  RawPeer peer({R"({"RES":0,"MSG":""})", R"({"RES":0})", R"({"RES":0})"});
  // Replaces the address that start() has set, so all requests of this test go to the raw peer.
  env_["VORNW_STATPOST_PRODUCTION_URL"] = "http://127.0.0.1:" + std::to_string(peer.port()) + "/t/";
  auto results = run_class(json::array({
      {{"op", "new"}},
      {{"op", "initialize"}, {"params", launcher_params()}},
      {{"op", "report_location"},
       {"game_id", 7},
       {"channel", "ch"},
       {"device_id", "dev3"},
       {"guid", -1},
       {"location", "loc"},
       {"time", 42}},
      {{"op", "send"},
       {"url", "http://127.0.0.1:" + std::to_string(peer.port()) + "/t/x"},
       {"body", {{"event_name", "init "}}}},
  }));
  EXPECT_EQ(results[1]["result"], true);
  EXPECT_EQ(results[2]["result"], true);
  const auto raw = peer.requests();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_TRUE(raw[0].starts_with("POST /t/sdk_init HTTP/1.1\r\n")) << raw[0];
  // The initialisation has no such header at all, which differs from the bare header sent later
  // with an empty token.
  EXPECT_EQ(raw[0].find("Authorization"), std::string::npos);
  EXPECT_NE(raw[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(raw[0].find("User-Agent"), std::string::npos);
  // An empty token gives the bare header, no blank after the colon.
  EXPECT_TRUE(raw[1].starts_with("POST /t//vornw/user/location HTTP/1.1\r\n")) << raw[1];
  EXPECT_NE(raw[1].find("\r\nAuthorization:BEARER\r\n"), std::string::npos) << raw[1];
  // Neither the path nor the event name "init " with its trailing blank is that of the
  // initialisation, so this request carries the header.
  EXPECT_NE(raw[2].find("\r\nAuthorization:BEARER\r\n"), std::string::npos) << raw[2];
}

// The delay of 1300 ms lies between the default limit of 1000 ms and the 4000 ms set here, so
// success proves that the setting is in force.
TEST_F(StatpostTest, TheTimeoutIsASetting) {
  start(json::parse(R"([{"path":"sdk_init","delay_ms":1300}])"));
  env_["VORNW_STATPOST_TIMEOUT_MS"] = "4000";
  auto results = run_class(
      json::array({{{"op", "new"}}, {{"op", "initialize"}, {"params", launcher_params()}}}));
  EXPECT_EQ(results[1]["result"], true) << last_.err;
}

// When the files cannot be written, initialising and reporting go on and the failed event lives in
// memory for as long as the process does.
TEST_F(StatpostTest, UnwritableStoresKeepTheStateInMemory) {
  start(json::parse(
      R"([{"path":"auth/report","event_name":"ev","times":1,"do":"reject","res":2,"err":"busy"}])"));
  // The stores' folders exist but belong to root; the library runs as nobody.
  fs::create_directories(program_data_ / "fwreport");
  fs::create_directories(vornnet_db().parent_path());
  for (const fs::path& p :
       {dir_.path(), program_data_, program_data_ / "fwreport", vornnet_db().parent_path()}) {
    ::chmod(p.c_str(), 0755);
  }
  // The results folder belongs to user 65534, unlike the store folders, so the driver can still
  // write its answers.
  const fs::path results_file = dir_.path() / "results-nobody" / "c.txt";
  fs::create_directories(results_file.parent_path());
  ::chown(results_file.parent_path().c_str(), 65534, 65534);
  // The unprivileged child runs copies: the build tree may lie in a folder
  // only root can enter.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  for (const char* file : {STATPOST_C_DRIVER, STATPOST_LIBRARY}) {
    fs::copy_file(file, bin / fs::path(file).filename());
    ::chmod((bin / fs::path(file).filename()).c_str(), 0755);
  }
  // Changing the user id needs root, because root itself would not be held back by the folder
  // modes.
  last_ = vornw::testkit::run_child(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       (bin / fs::path(STATPOST_C_DRIVER).filename()).string(),
       (bin / fs::path(STATPOST_LIBRARY).filename()).string(), results_file.string(), "init_fwsdk",
       "100882", "eventReport", "ev", "{}", "eventReport", "ev2", "{}"},
      env_);
  ASSERT_EQ(last_.exit_code, 0) << last_.err;
  std::ifstream in(results_file);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The rejected event could not be stored: the store's error (118) and its line.
  EXPECT_EQ(all, "init_fwsdk 100\neventReport 118\neventReport 100\n");
  EXPECT_NE(last_.err.find("Failed event store cannot be written: " + data_db().string() + ": Permission denied"),
            std::string::npos)
      << last_.err;
  EXPECT_FALSE(fs::exists(data_db()));
  EXPECT_FALSE(fs::exists(usercache_db()));
  // The rejected event was kept in memory and sent again after ev2.
  std::size_t ev = 0;
  for (const auto& r : journal()) ev += r["event_name"] == "ev";
  // First the rejected report, then the resend set off by the success of ev2. The fault applies
  // once, so the second is accepted.
  EXPECT_EQ(ev, 2u);
}

// Two library users on one folder add failed events at the same time: each
// re-reads the store and changes it under the store's lock, so none of the
// other's events is lost. The stores holding account data are 0600.
TEST_F(StatpostTest, TwoLibraryUsersAddingFailedEventsLoseNone) {
  // Rejects every report, so resends cannot shrink the store and the final count shows exactly
  // what was added.
  start(json::parse(R"([{"path":"auth/report","do":"reject","res":2,"err":"busy"}])"));
  constexpr int kEvents = 8;
  auto user = [&](const std::string& name) {
    std::vector<std::string> argv = {STATPOST_C_DRIVER, STATPOST_LIBRARY,
                                     (dir_.path() / (name + ".txt")).string(), "init_fwsdk", "100882"};
    // Appends a call with an empty name and then fills it in: after the three pushes, size() - 2
    // is the position of the event name. The names become "a-0" to "a-7" and "b-0" to "b-7".
    for (int i = 0; i < kEvents; ++i) {
      for (const char* arg : {"eventReport", "", "{}"}) argv.push_back(arg);
      argv[argv.size() - 2] = name + "-" + std::to_string(i);
    }
    return vornw::testkit::run_child(argv, env_);
  };
  // The launch policy puts both runs on threads of their own; a deferred run would start at get()
  // and the two processes would follow one another.
  auto first = std::async(std::launch::async, user, "a");
  auto second = std::async(std::launch::async, user, "b");
  for (auto* run : {&first, &second}) {
    const ChildRun done = run->get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  std::set<std::string> names;
  const json store = stored_events();
  ASSERT_TRUE(store.is_object()) << store.dump();
  for (const auto& [id, entry] : store.items()) names.insert(entry["event_name"].get<std::string>());
  // 16 different names show that none was lost; the store size of 16 after it shows that none was
  // kept twice.
  EXPECT_EQ(names.size(), 2u * kEvents) << store.dump();
  EXPECT_EQ(store.size(), 2u * kEvents);
  for (const fs::path& file : {data_db(), usercache_db()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask removes the file-type bits, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// ---- environments ----

TEST_F(StatpostTest, EachEnvironmentUsesItsOwnSettings) {
  start();
  // Given without a final slash; the initialisation must succeed all the same.
  env_["VORNW_STATPOST_TEST_URL"] =
      "http://127.0.0.1:" + std::to_string(double_->http_port()) + "/telemetry";
  env_["VORNW_STATPOST_TEST_KEY"] = kKey;
  // Reaches the same server under another host name, so the recorded host tells the environments
  // Test and Secondary apart. Production is recognised by the HTTPS listener.
  env_["VORNW_STATPOST_SECONDARY_URL"] =
      "http://localhost:" + std::to_string(double_->http_port()) + "/telemetry/";
  env_["VORNW_STATPOST_SECONDARY_KEY"] = kKey;
  env_["VORNW_STATPOST_PRODUCTION_URL"] = double_->https_url("/telemetry/");
  env_["VORNW_STATPOST_CA_FILE"] = double_->ca_file().string();
  auto results = run_class(json::array({
      {{"op", "new"}, {"obj", 0}, {"env", 0}},
      {{"op", "initialize"}, {"obj", 0}, {"params", launcher_params()}},
      {{"op", "new"}, {"obj", 1}, {"env", 2}},
      {{"op", "initialize"}, {"obj", 1}, {"params", launcher_params()}},
      {{"op", "new"}, {"obj", 2}, {"env", 7}},
      {{"op", "initialize"}, {"obj", 2}, {"params", launcher_params()}},
  }));
  for (int i : {1, 3, 5}) EXPECT_EQ(results[i]["result"], true) << i;
  auto requests = journal();
  ASSERT_EQ(requests.size(), 3u);
  expect_clean(requests);
  EXPECT_EQ(requests[0]["host"], "127.0.0.1:" + std::to_string(double_->http_port()));
  EXPECT_EQ(requests[1]["host"], "localhost:" + std::to_string(double_->http_port()));
  EXPECT_EQ(requests[2]["listener"], "https");  // environment 7 falls back to Production
  EXPECT_NE(last_.err.find("Invalid environment specified!"), std::string::npos);

  // Without its own setting, Production takes the shared telemetry endpoint and key.
  env_["VORNW_STATPOST_PRODUCTION_URL"] = std::nullopt;
  env_["VORNW_STATPOST_PRODUCTION_KEY"] = std::nullopt;
  // The blanks around the address and the missing final slash are deliberate: the fallback setting
  // has to work with both.
  env_["VORNW_TELEMETRY_ENDPOINT"] = " " + double_->http_url("/telemetry") + " ";
  env_["VORNW_TELEMETRY_PRIVATE_KEY"] = kKey;
  results = run_class(
      json::array({{{"op", "new"}}, {{"op", "initialize"}, {"params", launcher_params()}}}));
  EXPECT_EQ(results[1]["result"], true);
  requests = journal();
  // The three requests of the first run and the one of this run.
  ASSERT_EQ(requests.size(), 4u);
  expect_clean(requests);
}

// ---- app-id initialisation, login and the failed-event store ----

TEST_F(StatpostTest, AppIdInitialisationWithAccountSendsTheLoginReport) {
  // The first initialisation passes, the second is rejected, and later ones would pass again.
  start(json::parse(
      R"([{"path":"sdk_init","skip":1,"times":1,"do":"reject","res":5,"err":"later"}])"));
  auto results = run_class(
      json::array({{{"op", "new"}},
                   {{"op", "initialize_new"}, {"params", appid_params("acc-1")}},
                   {{"op", "initialize_new"}, {"params", appid_params("acc-2")}},
                   {{"op", "is_inited"}},
                   {{"op", "current_params"}},
                   {{"op", "report_json"}, {"event", "ev"}, {"props", {{"uid", "caller"}}}}}));
  EXPECT_EQ(results[1]["result"], true);
  EXPECT_EQ(results[2]["result"], false);
  EXPECT_EQ(results[3]["result"], true);  // a later rejection keeps the object initialised
  EXPECT_EQ(results[4]["result"]["account_id"], "acc-1");
  EXPECT_EQ(results[5]["result"], true);
  auto requests = journal();
  // The first initialisation, its login report, the rejected initialisation and the event. A
  // rejected initialisation is followed by no login report.
  ASSERT_EQ(requests.size(), 4u);
  expect_clean(requests);
  EXPECT_EQ(requests[1]["path"], "/telemetry//auth/report");
  EXPECT_EQ(requests[1]["kind"], 6);
  const json login = json::parse(requests[1]["body"].get<std::string>());
  EXPECT_FALSE(login.contains("account_id"));
  // The login report carries 0, a value that ReportAccountPropertyEvent refuses from its callers.
  EXPECT_EQ(login["properties"]["oper_type"], 0);
  EXPECT_EQ(requests[3]["authorization"], requests[1]["authorization"]);  // the old token stays
  const json ev = json::parse(requests[3]["body"].get<std::string>());
  EXPECT_EQ(ev["properties"]["uid"], "u-1");  // current parameters win over the caller's
  EXPECT_EQ(ev["account_id"], "acc-1");
  EXPECT_NE(last_.out.find("SDK BI_ACCOUNT_PROPERTY successfully!!!"), std::string::npos);
  // The app-id form does not print the success line of the record form.
  EXPECT_EQ(last_.out.find("SDK initialized successfully"), std::string::npos);
}

// An empty token is accepted as success, but the login report that an account would otherwise
// bring about is left out.
TEST_F(StatpostTest, AnEmptyTokenSendsNoLoginReport) {
  start(json::array(), {{"token", ""}});
  auto results = run_class(json::array(
      {{{"op", "new"}}, {{"op", "initialize_new"}, {"params", appid_params("acc-1")}}}));
  EXPECT_EQ(results[1]["result"], true);
  EXPECT_EQ(journal().size(), 1u);
}

// A rejected or timed-out event goes into the store, and the next accepted one sets off a resend
// of everything kept. ev-a fails once by rejection and ev-slow once by time-out, while ev-stuck is
// refused whenever it is sent.
TEST_F(StatpostTest, RejectedReportsAreKeptAndSentAgainAsTheyWere) {
  start(json::parse(R"([
    {"path":"auth/report","event_name":"ev-a","times":1,"do":"reject","res":2,"err":"busy"},
    {"path":"auth/report","event_name":"ev-slow","times":1,"delay_ms":1500},
    {"path":"auth/report","event_name":"ev-stuck","do":"reject","res":3,"err":"never"}
  ])"));
  // Entries another run left behind: one without a body, one for a foreign host.
  write_ascii(data_db(),
              "[FENWICKDATA]\r\nDATA={\"00-malformed\":{\"event_name\":\"x\",\"reporturl\":\"" +
                  double_->http_url("/telemetry/auth/report") +
                  "\"},\"01-foreign\":{\"event_name\":\"y\",\"reportdata\":{\"event_name\":\"y\"},"
                  "\"reporturl\":\"http://127.0.0.2:9/steal\"}}\r\n");
  auto results = run_class(json::array({
      {{"op", "new"}},
      {{"op", "initialize_new"}, {"params", appid_params()}},
      {{"op", "report_json"}, {"event", "ev-a"}, {"props", {{"名字", "中文测试"}}}},
      {{"op", "report_json"}, {"event", "ev-slow"}, {"props", json::object()}},
      {{"op", "report_json"}, {"event", "ev-stuck"}, {"props", json::object()}},
      {{"op", "report_json"}, {"event", "ev-b"}, {"props", json::object()}},
  }));
  EXPECT_EQ(results[2]["result"], false);
  EXPECT_EQ(results[3]["result"], false);
  EXPECT_EQ(results[4]["result"], false);
  EXPECT_EQ(results[5]["result"], true);

  auto requests = journal();
  // Groups the requests by event, keeping their order, so [0] is the first sending and [1] the
  // resend. A request without an event name goes under the empty text.
  std::map<std::string, std::vector<json>> by_event;
  for (const auto& r : requests)
    by_event[r["event_name"].is_string() ? r["event_name"].get<std::string>() : ""].push_back(r);
  // The first resend ran after the initialisation: the malformed entry went
  // without being sent, the foreign one was not posted.
  EXPECT_EQ(by_event.count("x"), 0u);
  EXPECT_EQ(by_event.count("y"), 0u);
  // After ev-b: ev-a and ev-slow were sent again byte for byte, ev-stuck was refused again.
  ASSERT_EQ(by_event["ev-a"].size(), 2u);
  EXPECT_EQ(by_event["ev-a"][0]["body"], by_event["ev-a"][1]["body"]);
  // The resend carries the same header as the event sent just before it.
  EXPECT_EQ(by_event["ev-a"][1]["authorization"], by_event["ev-b"][0]["authorization"]);
  EXPECT_NE(by_event["ev-a"][0]["body"].get<std::string>().find("\"名字\":\"中文测试\""),
            std::string::npos);
  // The delayed request did reach the service although the library had stopped waiting, so a
  // time-out may lead to the same event arriving twice.
  ASSERT_EQ(by_event["ev-slow"].size(), 2u);
  EXPECT_EQ(by_event["ev-slow"][0]["body"], by_event["ev-slow"][1]["body"]);
  ASSERT_EQ(by_event["ev-stuck"].size(), 2u);

  // Left in the store: ev-stuck, once; the foreign entry, never to be sent, went.
  const json store = stored_events();
  ASSERT_TRUE(store.is_object()) << ini_text(data_db());
  std::vector<std::string> names;
  for (const auto& [id, entry] : store.items()) {
    names.push_back(entry["event_name"]);
    if (entry["event_name"] == "ev-stuck") {
      EXPECT_TRUE(std::regex_match(id, kRandomId)) << id;
      EXPECT_EQ(entry["reporturl"], double_->http_url("/telemetry/auth/report"));
      // The stored body, parsed and written out again, gives the bytes that were sent; the resend
      // relies on this.
      EXPECT_EQ(entry["reportdata"].dump(), by_event["ev-stuck"][0]["body"]);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ev-stuck"}));
  EXPECT_NE(last_.err.find("Error : the stored report URL is not under the telemetry base URL"),
            std::string::npos);
}

TEST_F(StatpostTest, ChineseEventsSurviveTheStoreInAnyCodePage) {
  start(json::parse(
      R"([{"path":"auth/report","event_name":"事件","times":1,"do":"reject","res":2,"err":"busy"}])"));
  // None of the Chinese characters or the emoji exists in this code page, so a store written
  // through it would lose them.
  env_["VORNW_ANSI_CODE_PAGE"] = "1252";
  auto codes = run_c({"init_fwsdk", "100882", "eventReport", "事件", R"({"名字":"中文测试 😀"})"});
  EXPECT_EQ(codes, (std::vector<std::string>{"init_fwsdk 100", "eventReport 107"}));
  const json store = stored_events();
  ASSERT_EQ(store.size(), 1u) << ini_text(data_db());
  EXPECT_EQ(store.begin().value()["reportdata"]["properties"]["名字"], "中文测试 😀");
  // The store is written as UTF-16LE with its mark, which makes the content independent of the
  // code page.
  EXPECT_TRUE(read_bytes(data_db()).starts_with("\xFF\xFE"));

  // A later process sends it again unchanged.
  codes = run_c({"init_fwsdk", "100882"});
  EXPECT_EQ(codes, (std::vector<std::string>{"init_fwsdk 100"}));
  auto requests = journal();
  std::vector<std::string> bodies;
  for (const auto& r : requests) {
    if (r["event_name"] == "事件") bodies.push_back(r["body"]);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  // Emptied, not removed: the key stays with {} as its value.
  EXPECT_EQ(stored_events(), json::object());
}

TEST_F(StatpostTest, ADamagedStoreIsSetAsideAndTheRestKept) {
  start(json::parse(
      R"([{"path":"auth/report","event_name":"ev","times":1,"do":"reject","res":2,"err":"busy"}])"));
  write_ascii(data_db(), "[FENWICKDATA]\r\nDATA={broken\r\nOTHER=kept\r\n");
  auto codes =
      run_c({"init_fwsdk", "100882", "eventReport", "ev", "{}", "eventReport", "ev2", "{}"});
  EXPECT_EQ(codes,
            (std::vector<std::string>{"init_fwsdk 100", "eventReport 107", "eventReport 100"}));
  // The unreadable text is kept under another key, so the store can begin afresh without
  // destroying it.
  EXPECT_EQ(ini_value(data_db(), "FENWICKDATA", "DATA_CORRUPT"), "{broken");
  EXPECT_EQ(ini_value(data_db(), "FENWICKDATA", "OTHER"), "kept");
  EXPECT_EQ(stored_events(), json::object());  // ev was stored, then sent again after ev2
}

// ---- the user cache and the device id ----

TEST_F(StatpostTest, UserCacheTakesOrMakesTheDeviceId) {
  struct Case {
    const char* what;
    std::optional<std::string> vornnet_guid;
    std::optional<std::string> cache_guid;
  };
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt},
      {"Vornnet.db only", "{SHARED-ID}", std::nullopt},
      {"both, different", "{SHARED-ID}", "cache-own-id"},
  };
  start();
  for (const auto& c : cases) {
    // Every case begins without any files, since an id left by the case before would decide the
    // outcome.
    fs::remove_all(program_data_);
    fs::create_directories(program_data_);
    if (c.vornnet_guid)
      write_ascii(vornnet_db(),
                  "[VornNet]\r\nVersion=Vorn.net.3\r\nGUID=" + *c.vornnet_guid + "\r\n");
    if (c.cache_guid)
      write_ascii(usercache_db(), "[FENWICKDATA]\r\nGUID=" + *c.cache_guid + "\r\n");
    // This call works without initialisation and sends nothing, so what the files hold afterwards
    // is the work of the cache alone.
    EXPECT_EQ(run_c({"delAllSuperProperties"}),
              (std::vector<std::string>{"delAllSuperProperties 100"}))
        << c.what;

    const auto shared = ini_value(vornnet_db(), "VornNet", "GUID");
    ASSERT_TRUE(shared) << c.what;
    if (c.vornnet_guid) {
      EXPECT_EQ(*shared, *c.vornnet_guid) << c.what;
      EXPECT_EQ(ini_value(vornnet_db(), "VornNet", "Version"), "Vorn.net.3");
    } else {
      EXPECT_TRUE(std::regex_match(*shared, kRandomId)) << *shared;
    }
    const IniKeys cache = ini_section(usercache_db(), "FENWICKDATA");
    // All four keys are there in a fixed order, even those without a value.
    ASSERT_EQ(cache.size(), 4u) << c.what;
    // An id already in the cache is kept, even when it differs from the shared one; otherwise the
    // shared id is taken over.
    EXPECT_EQ(cache[0],
              (std::pair<std::string, std::string>("GUID", c.cache_guid.value_or(*shared))))
        << c.what;
    EXPECT_EQ(cache[1].first, "ACCID");
    EXPECT_EQ(cache[2].first, "APPID");
    EXPECT_EQ(cache[3], (std::pair<std::string, std::string>("PUBPROP", "")));
  }
  EXPECT_TRUE(journal().empty());
}

TEST_F(StatpostTest, TheDeviceIdIsWrittenUnderTheSharedDatabaseLock) {
  start();
  fs::create_directories(vornnet_db().parent_path());
  // Close-on-exec matters: a child inheriting this descriptor would keep the lock alive after the
  // close below, and would then wait for itself.
  const int fd =
      ::open((vornnet_db().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto run = std::async(std::launch::async, [&] { return run_c({"delAllSuperProperties"}); });
  // Still waiting after 400 ms, and nothing has been written: the library blocks on the lock
  // instead of going past it.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(vornnet_db()));
  ::close(fd);
  // Closing the descriptor has released the lock, and the same run now finishes normally.
  EXPECT_EQ(run.get(), (std::vector<std::string>{"delAllSuperProperties 100"}));
  EXPECT_TRUE(ini_value(vornnet_db(), "VornNet", "GUID"));
}

// Both the data folder and its parent are absent. The calls succeed without stores, and no folders
// are made along the way.
TEST_F(StatpostTest, AMissingProgramDataParentIsNotCreated) {
  start();
  const fs::path missing = dir_.path() / "missing" / "ProgramData";
  env_["ProgramData"] = missing.string();
  auto codes = run_c({"init_fwsdk", "100882", "eventReport", "ev", "{}"});
  EXPECT_EQ(codes, (std::vector<std::string>{"init_fwsdk 100", "eventReport 100"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// ---- the flat interface from C ----

TEST_F(StatpostTest, FlatInterfaceAnswersItsCodes) {
  start();
  // One process makes all the calls, so the order counts: the first two must come before the
  // accepted init_fwsdk, and later property calls work on what earlier ones stored.
  auto codes = run_c({
      "eventReport",
      "ev",
      "{}",  // not initialised
      "login",
      "acc",  // not initialised
      "init_fwsdk",
      "",
      "init_fwsdk",
      "@null",
      "setSuperProperties",
      "",
      "HelloWorldIn",
      "x",
      "init_fwsdk",
      "100882",
      "setAccountOnce",
      "",
      "eventReport",
      "",
      "{}",
      "eventReport",
      "ev",
      "not json",
      "eventReport",
      "ev",
      "",
      "setAccountProperty",
      "[1]",
      "setAccountProperty",
      "",
      "changeAccountProperty",
      "",
      "setAccountProperty",
      R"({"level":3})",
      "changeAccountProperty",
      R"({"oper_type":9})",
      "setAccountOnce",
      "null",
      "setSuperProperties",
      "not json",
      "delSuperPropertyByName",
      "x",
      "setSuperProperties",
      R"({ "b": 2, "a": 1, "n": null })",
      "delSuperPropertyByName",
      "",
      "delSuperPropertyByName",
      "a",
      "eventReport",
      "ev",
      R"({"b":"mine"})",
      "login",
      "",
      "login",
      "acc-9",
      "delAllSuperProperties",
  });
  // Parameter checks answer before anything is sent. An empty properties text for eventReport is
  // not JSON and gives 118, while setAccountProperty has a code of its own, 108, for an empty
  // text. Storing "not json" succeeds, and the trouble shows at the following removal.
  EXPECT_EQ(codes, (std::vector<std::string>{"eventReport 105",
                                             "login 105",
                                             "init_fwsdk 101",
                                             "init_fwsdk 101",
                                             "setSuperProperties 114",
                                             "HelloWorldIn 100",
                                             "init_fwsdk 100",
                                             "setAccountOnce 105",
                                             "eventReport 106",
                                             "eventReport 118",
                                             "eventReport 118",
                                             "setAccountProperty 118",
                                             "setAccountProperty 108",
                                             "changeAccountProperty 110",
                                             "setAccountProperty 100",
                                             "changeAccountProperty 100",
                                             "setAccountOnce 100",
                                             "setSuperProperties 100",
                                             "delSuperPropertyByName 118",
                                             "setSuperProperties 100",
                                             "delSuperPropertyByName 116",
                                             "delSuperPropertyByName 100",
                                             "eventReport 100",
                                             "login 103",
                                             "login 100",
                                             "delAllSuperProperties 100"}));
  auto requests = journal();
  expect_clean(requests);
  std::vector<int> kinds;
  for (const auto& r : requests) kinds.push_back(r["kind"]);
  // The initialisation, three account-property reports, the event, then the second initialisation
  // and login report made by login. The calls that failed with a code left no request.
  EXPECT_EQ(kinds, (std::vector<int>{2, 5, 5, 5, 4, 2, 6}));
  const json init = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(init["appid"], "100882");
  EXPECT_EQ(init["channel"], "vorn_platform_100882");
  EXPECT_EQ(init["device_id"], ini_value(usercache_db(), "FENWICKDATA", "GUID"));
  for (int i : {1, 2, 3}) {
    // The function decides the type: the caller's 9 is replaced by 2, and the text null is enough
    // for a report with 3.
    EXPECT_EQ(json::parse(requests[i]["body"].get<std::string>())["properties"]["oper_type"], i);
  }
  const json ev = json::parse(requests[4]["body"].get<std::string>());
  EXPECT_EQ(ev["properties"]["b"], "mine");  // the report's own member wins
  EXPECT_FALSE(ev["properties"].contains("a"));
  // A public property whose value is null is not merged into the report.
  EXPECT_FALSE(ev["properties"].contains("n"));
  const json relogin = json::parse(requests[5]["body"].get<std::string>());
  EXPECT_EQ(relogin["account_id"], "acc-9");
  EXPECT_EQ(relogin["client_time"], init["client_time"]);  // the time text of init_fwsdk stays
  EXPECT_EQ(ini_value(usercache_db(), "FENWICKDATA", "ACCID"), "acc-9");
  EXPECT_EQ(ini_value(usercache_db(), "FENWICKDATA", "APPID"), "100882");
  // delAllSuperProperties leaves the key in place with an empty value.
  EXPECT_EQ(ini_value(usercache_db(), "FENWICKDATA", "PUBPROP"), "");
}

// The app id is stored before or regardless of the service's answer, while the object stays
// uninitialised and later calls stop at 105 without sending.
TEST_F(StatpostTest, RejectedInitialisationStillRecordsTheAppId) {
  start(json::parse(R"([{"path":"sdk_init","do":"reject","res":4,"err":"no"}])"));
  auto codes =
      run_c({"init_fwsdk", "777", "eventReport", "ev", "{}", "delSuperPropertyByName", "a"});
  EXPECT_EQ(codes, (std::vector<std::string>{"init_fwsdk 102", "eventReport 105",
                                             "delSuperPropertyByName 105"}));
  EXPECT_EQ(ini_value(usercache_db(), "FENWICKDATA", "APPID"), "777");
  EXPECT_EQ(journal().size(), 1u);
}

// ---- threads ----

TEST_F(StatpostTest, TwoThreadsShareOneObjectSafely) {
  // The delay of 40 ms gives overlapping calls time to show up at the service.
  start(json::parse(R"([{"path":"auth/report","delay_ms":40}])"));
  auto results = run_class(json::array({{{"op", "new"}},
                                        {{"op", "initialize"}, {"params", launcher_params()}},
                                        {{"op", "parallel"}, {"count", 6}}}));
  // Two threads with 6 reports each, all accepted; with the initialisation that makes the 13
  // requests checked next.
  EXPECT_EQ(results[2]["result"], 12);
  auto requests = journal();
  EXPECT_EQ(requests.size(), 13u);
  expect_clean(requests);
  // Calls take turns: the service never saw two of them at once.
  for (const auto& r : requests) EXPECT_EQ(r["in_flight"], 1) << r.dump();
}

TEST_F(StatpostTest, TwoThreadsShareTheStoresSafely) {
  start(json::parse(
      R"([{"path":"auth/report","event_name":"parallel-0","do":"reject","res":2,"err":"busy"}])"));
  auto results = run_class(json::array({{{"op", "new"}},
                                        {{"op", "initialize_new"}, {"params", appid_params()}},
                                        {{"op", "parallel"}, {"count", 4}, {"form", "json"}}}));
  // The four reports of one thread succeed; the four named "parallel-0" are rejected, also
  // whenever a success of the other thread sends them again.
  EXPECT_EQ(results[2]["result"], 4);
  // Every rejected event is kept exactly once, however the resends interleaved.
  const json store = stored_events();
  ASSERT_TRUE(store.is_object()) << ini_text(data_db());
  // A multiset keeps repeats, so an event stored twice would show up as well as a missing one.
  std::multiset<int> kept;
  for (const auto& [id, entry] : store.items()) {
    EXPECT_EQ(entry["event_name"], "parallel-0");
    kept.insert(entry["reportdata"]["properties"]["i"].get<int>());
  }
  EXPECT_EQ(kept, (std::multiset<int>{0, 1, 2, 3}));
  expect_clean(journal());
}

}  // namespace
