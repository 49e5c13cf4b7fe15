#pragma once
// The login background service, below the prefix "/backgrounds/":
//   GET config/<name>    the configuration named in the scenario's "configs",
//                        written as JSON ({"backgroundUrl": ...}); a text
//                        value is sent as it is
//   GET image/<name>     the image named in "images": {"content_type": "image/png",
//                        "size": N, "chunked": false}; the bytes are
//                        (i * 7 + 3) mod 256 for i = 0 .. N-1, so a test can
//                        make the same bytes; "chunked" sends them without
//                        Content-Length
//   GET redirect?to=URL  302 to URL
// Unknown names give 404 Not Found. Every request is journaled with its
// path and its Cache-Control header.
//
// Scenario section "login_background": configs, images, faults (service_host.h;
// "path" is the path below the prefix).
#include <memory>
#include <string>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_login_background_service();

// The image bytes the service sends for a size.
std::string login_background_image_bytes(std::size_t size);

}  // namespace vornw::testkit
