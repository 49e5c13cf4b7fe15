// The replies that the front end's fake host plays, read through the record
// layer and written back: a reply the shell could never send (a missing or
// mistyped field, a key out of order, a key the record does not know) fails.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/records/catalog_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/json_text.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_records.h"

namespace vornw {
namespace {

using ordered = nlohmann::ordered_json;
using RoundTrip = std::function<Result<std::string>(const std::string&)>;

template <class T>
RoundTrip record_round_trip() {
  return [](const std::string& text) -> Result<std::string> {
    auto value = read_json_text<T>(text);
    if (!value) return fail(value.error());
    return write_json_checked(*value);
  };
}

// The reply kinds of the command table, by the name the table gives them.
const std::map<std::string, RoundTrip>& round_trips() {
  static const std::map<std::string, RoundTrip> table = {
      {"json",
       [](const std::string& text) -> Result<std::string> {
         auto value = parse_json(text);
         if (!value) return fail(value.error());
         return write_json_value(*value);
       }},
      {"TelemetryInitResult", record_round_trip<TelemetryInitResult>()},
      {"TelemetryLoginResult", record_round_trip<TelemetryLoginResult>()},
      {"TelemetryTrackResult", record_round_trip<TelemetryTrackResult>()},
      {"TelemetryPropertiesResult", record_round_trip<TelemetryPropertiesResult>()},
      {"TelemetryFlushResult", record_round_trip<TelemetryFlushResult>()},
      {"DiagnosticLogEntry", record_round_trip<DiagnosticLogEntry>()},
      {"DiagnosticLogFileInfo", record_round_trip<DiagnosticLogFileInfo>()},
      {"SdkPebbleStatus", record_round_trip<SdkPebbleStatus>()},
      {"DeliveryTask", record_round_trip<DeliveryTask>()},
      {"list<DeliveryTask>", record_round_trip<std::vector<DeliveryTask>>()},
      {"DeliveryTaskActionResult", record_round_trip<DeliveryTaskActionResult>()},
      {"RuntimeProcessState", record_round_trip<RuntimeProcessState>()},
      {"LaunchGameResult", record_round_trip<LaunchGameResult>()},
      {"CatalogPage", record_round_trip<CatalogPage>()},
      {"CatalogGameDetail", record_round_trip<CatalogGameDetail>()},
      {"list<CatalogServer>", record_round_trip<std::vector<CatalogServer>>()},
      {"CatalogServerSelection", record_round_trip<CatalogServerSelection>()},
      {"LegacyInstallGetResult", record_round_trip<LegacyInstallGetResult>()},
      {"LegacyInstallScanResult", record_round_trip<LegacyInstallScanResult>()},
      {"LegacySdkReply", record_round_trip<LegacySdkReply>()},
  };
  return table;
}

ordered load_replies() {
  std::ifstream in(VORNW_FRONTEND_REPLIES, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return ordered::parse(text.str());
}

TEST(FrontendReplies, EachReplyIsWhatTheShellWrites) {
  const ordered replies = load_replies();
  ASSERT_TRUE(replies.is_object());
  ASSERT_FALSE(replies.empty());
  for (const auto& [name, entry] : replies.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(entry.contains("command") && entry.contains("record") && entry.contains("reply"));
    const auto kind = entry["record"].get<std::string>();
    const auto found = round_trips().find(kind);
    ASSERT_NE(found, round_trips().end()) << "no record layer reader for " << kind;
    const auto written = found->second(entry["reply"].dump());
    ASSERT_TRUE(written.has_value()) << written.error();
    // Ordered JSON compares key order too; numbers compare by value.
    EXPECT_EQ(ordered::parse(*written), entry["reply"]) << *written;
  }
}

// The check itself: replies that the shell could not have written are caught.
TEST(FrontendReplies, RepliesTheShellCouldNotSendAreCaught) {
  struct Case {
    const char* kind;
    const char* reply;
  };
  const Case cases[] = {
      {"TelemetryInitResult", R"({"accepted":true,"session_id":"s"})"},                      // missing field
      {"TelemetryInitResult", R"({"session_id":"s","accepted":true,"device_id":"d"})"},      // out of order
      {"SdkPebbleStatus", R"({"available":true,"initialized":true,"port":"85","dll_path":null,"error":null})"},
      {"DeliveryTaskActionResult", R"({"task_id":"t","accepted":true,"status":"resting"})"},
      {"TelemetryTrackResult", R"({"accepted":true,"event_id":"e","queued":false,"extra":1})"},  // unknown key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto written = round_trips().at(c.kind)(c.reply);
    EXPECT_TRUE(!written.has_value() || ordered::parse(*written) != ordered::parse(c.reply));
  }
}

}  // namespace
}  // namespace vornw
