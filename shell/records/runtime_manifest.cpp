/*
 * Hands the bytes to the record reader, adding no checks of its own.
 */
#include "shell/records/runtime_manifest.h"

namespace vornw {

Result<RuntimeManifest> read_runtime_manifest(std::string_view bytes) { return read_json_text<RuntimeManifest>(bytes); }

}  // namespace vornw
