#include "launcher/curl_global.h"

#include <curl/curl.h>

namespace vornw::launcher {

bool EnsureCurlGlobal() {
  static const bool ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  return ok;
}

}  // namespace vornw::launcher
