#pragma once
// source.cfg in the program folder: the distribution channel of this copy.
#include <string>

#include "base/result.h"
#include "shell/records/host_records.h"

namespace vornw::shell {

// Reads section `Source` of source.cfg anew (missing or empty keys keep their
// defaults), derives `source_name` and `netbar`, and logs the result under
// `source.config`. A missing or unreadable file gives the defaults. Error:
// "解析程序安装目录失败。".
Result<SourceConfig> read_source_config();

// Fills `source_name` and `netbar` from the channel table and `login_type`, `co`, `exists`.
void derive_source_channel(SourceConfig& config);

}  // namespace vornw::shell
