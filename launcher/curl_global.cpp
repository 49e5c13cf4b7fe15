/*
 * Initialises libcurl once, keeping the result in a static, and supplies the callback through
 * which a handle opens its sockets.
 */
#include "launcher/curl_global.h"

#include <curl/curl.h>
#include <sys/socket.h>

namespace vornw::launcher {
namespace {

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag at creation leaves no moment in which another thread's fork and exec could
  // inherit the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool EnsureCurlGlobal() {
  static const bool ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  return ok;
}

void UseCloseOnExecSockets(void* handle) {
  curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_OPENSOCKETFUNCTION, &open_socket);
}

}  // namespace vornw::launcher
