// The embedded pages: vornw://localhost/ served from the asset table with the
// application's content-security policy.
#include <libsoup/soup.h>

#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

using detail::AppCore;

// Answers one request from the asset table. The C++ steps that can throw all come before the first
// GLib object is made, so an exception leaves none of them unreleased; keep that order when adding
// steps.
void serve_asset_or_throw(WebKitURISchemeRequest* request, AppCore* core) {
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  std::string body;
  std::string mime = "text/plain";
  int status = 200;
  if (!url || url->host != "localhost" || url->port || !core->config.assets) {
    status = 404;
    body = "Not Found";
  } else {
    auto asset = load_asset(*core->config.assets, url->path);
    // A decompression error ends here too and looks the same to the page as an unknown path.
    if (!asset) {
      status = 404;
      body = "Not Found";
    } else {
      body = std::move(asset->content);
      mime = asset->mime_type;
    }
  }
  // g_bytes_new copies the body, so the stream stays valid after this function returns and the
  // string is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!core->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", core->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // The result is true only once the response has been handed over; otherwise the request is
  // finished with an error below, so the page is not left waiting.
  bool served = guarded("the asset scheme", false, [&] {
    serve_asset_or_throw(request, static_cast<AppCore*>(data));
    return true;
  });
  if (served) return;
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the asset could not be served");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace vornw::framework
