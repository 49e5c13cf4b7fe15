// Bodies checked against their declarations at compile time. Without a case
// macro every body matches its declaration and the file compiles; each
// REPLY_MISMATCH_<case> adds one body whose reply type differs, and the file
// must then fail with the declaration check's text.
#include <memory>
#include <string>
#include <vector>

#include "shell/command_set/command_set.h"

namespace vornw::shell {

// The state objects, defined here only to be named (the file is never linked).
struct GameDeliveryState {};
struct TrayRuntimeState {};
struct TelemetryState {};

void matching_bodies(framework::Dispatcher& d) {
  using State = std::shared_ptr<GameDeliveryState>;
  attach(d, commands::delivery_task_create(),
         [](const framework::App&, const State&, const DeliveryTaskCreateRequest&) -> Result<DeliveryTask> {
           return DeliveryTask{};
         });
  attach(d, commands::catalog_servers_list(),
         [](const framework::App&, const ListServersRequest&) -> Result<std::vector<CatalogServer>> { return {}; });
  attach(d, commands::sdk_pebble_status(), [] { return SdkPebbleStatus{}; });
  attach(d, commands::shell_open_external_url(), [](const std::string&) -> Status { return {}; });
  attach(d, commands::tray_quit_application(), [](const framework::App&, const std::shared_ptr<TrayRuntimeState>&) {});
}

#ifdef REPLY_MISMATCH_other_record
// Another record than the declared one.
void other_record(framework::Dispatcher& d) {
  attach(
      d, commands::delivery_task_create(),
      [](const framework::App&, const std::shared_ptr<GameDeliveryState>&,
         const DeliveryTaskCreateRequest&) -> Result<DeliveryTaskActionResult> { return DeliveryTaskActionResult{}; });
}
#endif

#ifdef REPLY_MISMATCH_written_text
// Text written by hand, which says nothing of its shape.
void written_text(framework::Dispatcher& d) {
  attach(d, commands::catalog_servers_list(), [](const framework::App&, const ListServersRequest&) {
    return Result<framework::JsonText>(framework::JsonText{"[]"});
  });
}
#endif

#ifdef REPLY_MISMATCH_nothing_for_record
// No reply where the declaration promises a record.
void nothing_for_record(framework::Dispatcher& d) {
  attach(d, commands::sdk_pebble_status(), []() -> Status { return {}; });
}
#endif

#ifdef REPLY_MISMATCH_record_for_nothing
// A record where the declaration promises none.
void record_for_nothing(framework::Dispatcher& d) {
  attach(d, commands::shell_open_external_url(), [](const std::string&) { return Result<SdkPebbleStatus>(); });
}
#endif

#ifdef REPLY_MISMATCH_serial_body
// The serial worker's bodies are checked as well.
void serial_body(framework::Dispatcher& d) {
  attach_serial(d, commands::telemetry_init(), std::make_shared<framework::SerialWorker>(),
                [](const framework::App&, const std::shared_ptr<TelemetryState>&,
                   const TelemetryInitRequest&) -> Result<TelemetryLoginResult> { return TelemetryLoginResult{}; });
}
#endif

}  // namespace vornw::shell
