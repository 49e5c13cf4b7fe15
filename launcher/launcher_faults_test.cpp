// The launcher against hostile mirrors: for each fetch it makes (the version
// configuration, the two lists, an update file), over HTTP and over FTP, in
// each phase (banner or headers, replies, body, data connection), each fault
// (silence, a trickle below and above the slowest transfer, endless lines,
// lying sizes, endless bodies, redirect loops, a disk that fills) must end
// with the step's own ending within a bound computed from the shortened
// limits, leaving nothing in Patch/Temp above the listed size.
//
// Endings: a document that does not arrive starts the client without the
// update (the version configuration, 2043; the platform list, 2053: the
// launcher's departure from a flow that would stop with its window up for
// ever); a launcher list that does not arrive counts as one without files,
// and the update goes on through the installing copy to the client; an
// update file that does not arrive ends with
// the box of error 3008 and no client; a disk that fills during the download
// ends with the download's box of its cause and no client.
//
// A few rows run in every test run; VORNW_LAUNCHER_FAULT_TABLE=all runs the
// whole table (ctest -C FaultTable -L launcher_faults).
#include <cstdlib>

#include "platform/code_page.h"
#include "testkit/support/launcher/hostile_peer.h"
#include "testkit/support/launcher/program_sandbox.h"

namespace vornw::launcher::testing {
namespace {

using std::chrono::seconds;

// The shortened limits of every row, and the bounds they give.
constexpr int kFloorBytes = 200;    // the slowest transfer: 200 B/s ...
constexpr int kFloorSecs = 1;       // ... over 1 s
constexpr int kFirstByteMs = 1000;  // the first byte of an FTP reply
constexpr int kReplyMs = 3000;      // a whole FTP reply, the system download's headers
constexpr int kDocumentSecs = 4;    // a document's body
constexpr int kBodyExtraSecs = 2;
constexpr int kBodyMaxSecs = 6;
constexpr int kStepBudgetSecs = 6;
// Slack for start-up, the telemetry posts, the box and two loaded cores.
constexpr int kSlackSecs = 12;

// The telemetry target: Statpost's posts, made before each way, go to the
// hostile peer while a well-behaved mirror serves the update.
enum class Target { version, platform_list, launcher_list, update_file, telemetry };
enum class Ending { client, update_goes_on, box_3008, disk_box };

struct Row {
  const char* name;
  PeerProtocol protocol;
  Target target;
  PeerPhase phase;
  PeerFault fault;
  bool in_every_run = false;
  bool disk_fills = false;
};

// A row is shown by its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const char* match_of(Target target) {
  switch (target) {
    case Target::version: return "UpdateCfg";
    case Target::platform_list: return "PlatformFileList";
    case Target::launcher_list: return "LauncherFileList";
    case Target::update_file: return "Vorn.net/bin/";
    case Target::telemetry: return "";
  }
  return "";
}

Ending ending_of(const Row& row) {
  if (row.disk_fills) return Ending::disk_box;
  if (row.target == Target::launcher_list || row.target == Target::telemetry) return Ending::update_goes_on;
  return row.target == Target::update_file ? Ending::box_3008 : Ending::client;
}

// The bound of a row: the fetches of its step, each at its longest, and the
// slack. The version check asks for three documents (UpdateCfg.xml twice and
// the first of the chain), the platform list two (its fetch and the system
// download), the launcher list one; an update file's step ends within its
// budget, the fetch running then included.
seconds bound_of(const Row& row) {
  const int document = std::max(kDocumentSecs, kReplyMs / 1000 + 1);
  switch (row.target) {
    case Target::version: return seconds(3 * document + kSlackSecs);
    case Target::platform_list: return seconds(2 * document + kSlackSecs);
    case Target::launcher_list: return seconds(document + kSlackSecs);
    // A post's own time limit (VORNW_STATPOST_TIMEOUT_MS, 2 s), once: a
    // service that failed is not asked again in the run.
    case Target::telemetry: return seconds(2 + kSlackSecs);
    case Target::update_file: return seconds(kStepBudgetSecs + kSlackSecs);
  }
  return seconds(60);
}

using P = PeerProtocol;
using T = Target;
using Ph = PeerPhase;
using F = PeerFault;

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      // The version configuration over HTTP.
      {"http_version_headers_silence", P::http, T::version, Ph::headers, F::silence},
      {"http_version_headers_trickle", P::http, T::version, Ph::headers, F::trickle_below},
      {"http_version_headers_endless_line", P::http, T::version, Ph::headers, F::endless_line},
      {"http_version_headers_endless", P::http, T::version, Ph::headers, F::endless_lines},
      {"http_version_body_silence", P::http, T::version, Ph::body, F::silence},
      {"http_version_body_trickle_below", P::http, T::version, Ph::body, F::trickle_below},
      {"http_version_body_trickle_above", P::http, T::version, Ph::body, F::trickle_above, true},
      {"http_version_lying_length", P::http, T::version, Ph::body, F::lying_length, true},
      {"http_version_endless_chunked", P::http, T::version, Ph::body, F::endless_body},
      // The lists over HTTP; the system download follows the redirects.
      {"http_platform_list_redirect_loop", P::http, T::platform_list, Ph::headers, F::redirect_loop},
      {"http_platform_list_trickle_above", P::http, T::platform_list, Ph::body, F::trickle_above},
      {"http_platform_list_endless_chunked", P::http, T::platform_list, Ph::body, F::endless_body},
      {"http_launcher_list_endless_chunked", P::http, T::launcher_list, Ph::body, F::endless_body},
      {"http_launcher_list_endless_headers", P::http, T::launcher_list, Ph::headers, F::endless_lines},
      // An update file over HTTP: the MD5 name, the system download, the plain name.
      {"http_file_headers_silence", P::http, T::update_file, Ph::headers, F::silence, true},
      {"http_file_redirect_loop", P::http, T::update_file, Ph::headers, F::redirect_loop},
      {"http_file_body_trickle_below", P::http, T::update_file, Ph::body, F::trickle_below},
      {"http_file_body_trickle_above", P::http, T::update_file, Ph::body, F::trickle_above, true},
      {"http_file_lying_length", P::http, T::update_file, Ph::body, F::lying_length},
      {"http_file_endless_chunked", P::http, T::update_file, Ph::body, F::endless_body, true},
      // The version configuration over FTP: banner, login, PASV, RETR, data, 226.
      {"ftp_banner_silence", P::ftp, T::version, Ph::banner, F::silence, true},
      {"ftp_banner_endless_line", P::ftp, T::version, Ph::banner, F::endless_line, true},
      {"ftp_banner_endless_continuation", P::ftp, T::version, Ph::banner, F::endless_lines, true},
      {"ftp_banner_trickle", P::ftp, T::version, Ph::banner, F::trickle_below},
      {"ftp_banner_trickle_above", P::ftp, T::version, Ph::banner, F::trickle_above},
      {"ftp_login_endless_continuation", P::ftp, T::version, Ph::login, F::endless_lines},
      {"ftp_pasv_silence", P::ftp, T::version, Ph::pasv, F::silence},
      {"ftp_retr_endless_continuation", P::ftp, T::version, Ph::retr, F::endless_lines},
      {"ftp_version_data_silence", P::ftp, T::version, Ph::data, F::silence},
      {"ftp_version_data_trickle_above", P::ftp, T::version, Ph::data, F::trickle_above},
      {"ftp_version_lying_size", P::ftp, T::version, Ph::data, F::lying_length},
      {"ftp_version_endless_data", P::ftp, T::version, Ph::data, F::endless_body},
      {"ftp_226_silence", P::ftp, T::version, Ph::done, F::silence},
      // An update file over FTP.
      {"ftp_file_retr_silence", P::ftp, T::update_file, Ph::retr, F::silence},
      {"ftp_file_data_silence", P::ftp, T::update_file, Ph::data, F::silence, true},
      {"ftp_file_data_trickle_above", P::ftp, T::update_file, Ph::data, F::trickle_above},
      {"ftp_file_endless_data", P::ftp, T::update_file, Ph::data, F::endless_body},
      {"ftp_file_lying_size", P::ftp, T::update_file, Ph::data, F::lying_length},
      // Statpost's posts to a hostile telemetry service.
      {"statpost_endless_reply", P::http, T::telemetry, Ph::body, F::endless_body},
      {"statpost_endless_headers", P::http, T::telemetry, Ph::headers, F::endless_lines},
      {"statpost_silence", P::http, T::telemetry, Ph::headers, F::silence},
      // A disk that fills while an update file arrives.
      {"http_file_disk_fills", P::http, T::update_file, Ph::body, F::none, true, true},
      {"ftp_file_disk_fills", P::ftp, T::update_file, Ph::data, F::none, false, true},
  };
  return rows;
}

std::vector<Row> RowsOfThisRun(bool every_run) {
  const char* all = std::getenv("VORNW_LAUNCHER_FAULT_TABLE");
  const bool whole = all != nullptr && std::string(all) == "all";
  std::vector<Row> rows;
  for (const Row& row : Table()) {
    if (every_run ? row.in_every_run : (whole && !row.in_every_run)) rows.push_back(row);
  }
  return rows;
}

class LauncherFaults : public LauncherOnItsOwnDisk, public ::testing::WithParamInterface<Row> {
 protected:
  void UsePeer(const HostilePeer& peer) {
    const std::string urls = "<Netcom><UpdateInfoURL>" + peer.url() + "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" +
                             peer.url() + "</UpdateInfoURL></Telecom>";
    put(program() / "Config" / "UpdateCfg.xml", "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7"
                                                "</InnerVersion></Version><InternetUpdate>" + urls +
                                                    "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
  }
  void ShortenLimits() {
    extra_env_["VORNW_LAUNCHER_LOW_SPEED_BYTES"] = std::to_string(kFloorBytes);
    extra_env_["VORNW_LAUNCHER_LOW_SPEED_SECS"] = std::to_string(kFloorSecs);
    extra_env_["VORNW_LAUNCHER_FIRST_BYTE_MS"] = std::to_string(kFirstByteMs);
    extra_env_["VORNW_LAUNCHER_REPLY_MS"] = std::to_string(kReplyMs);
    extra_env_["VORNW_LAUNCHER_DOCUMENT_SECS"] = std::to_string(kDocumentSecs);
    extra_env_["VORNW_LAUNCHER_BODY_EXTRA_SECS"] = std::to_string(kBodyExtraSecs);
    extra_env_["VORNW_LAUNCHER_BODY_MAX_SECS"] = std::to_string(kBodyMaxSecs);
    extra_env_["VORNW_LAUNCHER_STEP_BUDGET_SECS"] = std::to_string(kStepBudgetSecs);
  }
  // The largest file Patch/Temp holds, and its name.
  std::pair<std::uintmax_t, std::string> LargestTemporary() const {
    std::pair<std::uintmax_t, std::string> largest{0, ""};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(program() / "Patch", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && it->file_size(ec) > largest.first) largest = {it->file_size(ec), it->path().string()};
    }
    return largest;
  }
};

TEST_P(LauncherFaults, EndsWithinItsBound) {
  const Row& row = GetParam();
  // The update file: incompressible, so that it takes its room on the disk.
  fixture_.platform_files = {{"Vorn.net\\bin\\a.dll", pattern_bytes(row.disk_fills ? 3'000'000 : 200'000, 9)},
                             {"Vorn.net\\b.txt", "b content"}};
  for (auto& c : fixture_.platform_files[0].bytes) c = static_cast<char>(std::rand());
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  const std::uintmax_t listed = testkit::compress_update_bytes(fixture_.platform_files[0].bytes).size();
  if (row.disk_fills) {
    // Room for the program, the logs and the lists, not for the file.
    const std::uintmax_t room = ProgramBytes() + (1u << 20);
    if (!Mount("size=" + std::to_string(room / 1024) + "k,mode=0755")) GTEST_SKIP() << "no private mount namespace here";
  }
  // Another build's launcher (VORNW_LAUNCHER_FAULT_TABLE_PROGRAM) plays the
  // table too, to see which rows it fails.
  if (const char* other = std::getenv("VORNW_LAUNCHER_FAULT_TABLE_PROGRAM"); other != nullptr && *other != '\0') {
    fs::copy_file(other, launcher(), fs::copy_options::overwrite_existing);
  }
  const bool telemetry = row.target == Target::telemetry;
  HostilePeer peer(work_.path() / "tree", {row.protocol, row.phase, row.fault, match_of(row.target)});
  HostilePeer mirror(work_.path() / "tree", {row.protocol, row.phase, PeerFault::none, ""});
  if (telemetry) extra_env_["VORNW_STATPOST_PRODUCTION_URL"] = peer.url("telemetry") + "/";
  UsePeer(telemetry ? mirror : peer);
  ShortenLimits();
  const seconds bound = bound_of(row);
  const auto start = std::chrono::steady_clock::now();
  const auto run = Run({}, bound + seconds(30));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::string log = Log();
  RecordProperty("bound_ms", static_cast<int>(std::chrono::milliseconds(bound).count()));
  RecordProperty("took_ms", static_cast<int>(took.count()));
  EXPECT_EQ(run.exit_code, 0) << run.err << log;
  EXPECT_LT(took, bound) << "bound " << bound.count() << " s\n" << log;
  if (!row.disk_fills) {
    EXPECT_GT(peer.faults_played(), 0) << log;
  }
  const auto shown = ReadJsonLines(boxes());
  switch (ending_of(row)) {
    case Ending::client:
      EXPECT_EQ(ClientStarts(1, seconds(0)).size(), 1u) << log;
      EXPECT_TRUE(shown.empty()) << log;
      break;
    case Ending::update_goes_on:
      // The installing copy goes on after the launcher has ended.
      EXPECT_EQ(ClientStarts(1, seconds(30)).size(), 1u) << Log();
      EXPECT_TRUE(shown.empty()) << log;
      break;
    case Ending::box_3008:
      EXPECT_EQ(ClientStarts(1, seconds(0)).size(), 0u) << log;
      ASSERT_EQ(shown.size(), 1u) << log;
      EXPECT_EQ(shown[0]["text"], platform::ansi_to_utf8("平台升级出现错误，错误码：3008！"));
      EXPECT_NE(log.find("更新失败(原因:文件下载失败)"), std::string::npos) << log;
      break;
    case Ending::disk_box:
      EXPECT_EQ(ClientStarts(1, seconds(0)).size(), 0u) << log;
      ASSERT_EQ(shown.size(), 1u) << log;
      EXPECT_NE(shown[0]["text"].get<std::string>().find(platform::ansi_to_utf8("平台文件下载失败：磁盘空间不足（")),
                std::string::npos)
          << shown[0].dump();
      EXPECT_NE(shown[0]["text"].get<std::string>().find(platform::ansi_to_utf8("错误代码：28")), std::string::npos);
      EXPECT_EQ(log.find("MD5码检验失败"), std::string::npos) << log;
      break;
  }
  const auto [largest, name] = LargestTemporary();
  EXPECT_LE(largest, listed) << name;
  if (ending_of(row) != Ending::update_goes_on) {
    EXPECT_FALSE(fs::exists(program() / "bin" / "a.dll"));
  }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryRun, LauncherFaults, ::testing::ValuesIn(RowsOfThisRun(true)), RowName);
INSTANTIATE_TEST_SUITE_P(WholeTable, LauncherFaults, ::testing::ValuesIn(RowsOfThisRun(false)), RowName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LauncherFaults);

}  // namespace
}  // namespace vornw::launcher::testing
