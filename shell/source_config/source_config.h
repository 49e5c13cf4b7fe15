#pragma once
// source.cfg in the program folder: the distribution channel of this copy.
#include <string>

#include "base/result.h"

namespace vornw::shell {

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

// Reads section `Source` of source.cfg anew (missing or empty keys keep their
// defaults), derives `source_name` and `netbar`, and logs the result under
// `source.config`. A missing or unreadable file gives the defaults. Error:
// "解析程序安装目录失败。".
Result<SourceConfig> read_source_config();

// Fills `source_name` and `netbar` from the channel table and `login_type`, `co`, `exists`.
void derive_source_channel(SourceConfig& config);

}  // namespace vornw::shell
