// Fuzz target of the record layer's JSON reader: no input may crash it, and
// whatever it reads must write out as JSON that reads back to the same text;
// then the text as each record read from outside (the login background's
// and the restore's configurations among them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/records/argument_records.h"
#include "shell/records/json_text.h"
#include "shell/records/launch_records.h"
#include "shell/records/record.h"
#include "shell/records/remote_config.h"
#include "shell/records/runtime_manifest.h"
#include "shell/records/telemetry_files.h"

namespace {

template <class T>
void read_record(std::string_view text) {
  auto record = vornw::read_json_text<T>(text);
  if (!record) return;
  const std::string written = vornw::write_json(*record);
  auto again = vornw::read_json_text<T>(written);
  if (!again || vornw::write_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vornw::parse_json(text);
  if (value) {
    const std::string written = vornw::write_json_value(*value);
    auto again = vornw::parse_json(written);
    if (!again || vornw::write_json_value(*again) != written) std::abort();
  }
  vornw::JsonTextSource source(text);
  (void)source.skip();
  read_record<vornw::DeliveryTaskCreateRequest>(text);
  read_record<vornw::ListGamesRequest>(text);
  read_record<vornw::WriteDiagnosticLogRequest>(text);
  read_record<vornw::Request>(text);
  read_record<vornw::LaunchGameRequest>(text);
  read_record<vornw::TelemetryQueueFile>(text);
  read_record<vornw::TelemetryUserCacheFile>(text);
  read_record<vornw::BackgroundCacheMetadata>(text);
  read_record<vornw::RemoteBackgroundConfig>(text);
  read_record<vornw::RestoreRemoteConfig>(text);
  read_record<vornw::RuntimeManifest>(text);
  return 0;
}
