#pragma once
// The replies of the shell host's own settings files: source.cfg's
// distribution channel and platform-local.ini's first-scan flag.
#include <string>

#include "shell/records/record.h"

namespace vornw {

// The reply of `source_config_get`; every field is always present.
struct SourceConfig {
  bool exists = false;
  std::string path;
  std::string inner_source = "vorn";
  std::string ct = "platform";
  std::string co = "893761";
  std::string source_type;
  std::string app_key;
  std::string union_id;
  std::string login_type = "30";
  std::string param_format = "HOST=%s PARAM1=%s SERVER=%s";
  std::string custom_url;
  std::string custom_main_url;
  std::string source_name = "VORN";
  std::string netbar = "0";
};

// The reply of `platform_local_legacy_scan_state`.
struct PlatformLocalScanState {
  bool should_run_initial_scan = true;
};

VORNW_RECORD(SourceConfig, field("exists", &R::exists), field("path", &R::path),
             field("inner_source", &R::inner_source), field("ct", &R::ct), field("co", &R::co),
             field("source_type", &R::source_type), field("app_key", &R::app_key),
             field("union_id", &R::union_id), field("login_type", &R::login_type),
             field("param_format", &R::param_format), field("custom_url", &R::custom_url),
             field("custom_main_url", &R::custom_main_url), field("source_name", &R::source_name),
             field("netbar", &R::netbar));

VORNW_RECORD(PlatformLocalScanState, field("should_run_initial_scan", &R::should_run_initial_scan));

}  // namespace vornw

// The modules that read these files name them as their own.
namespace vornw::shell {
using ::vornw::PlatformLocalScanState;
using ::vornw::SourceConfig;
}  // namespace vornw::shell
