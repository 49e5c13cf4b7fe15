#pragma once
// The web-view runtime's manifest server and installer download, below
// "/webview2/" on both listeners:
//   GET /webview2/config/<any>      the manifest
//   GET /webview2/installer/<any>   the installer file; "Range: bytes=N-" gives
//                                   206 with the tail, or 416 at or past the end
//   GET /webview2/hops/<n>/<rest>   a chain of n redirects (302, relative)
//                                   ending at /webview2/<rest>
//
// Scenario section "webview_runtime":
//   manifest        a JSON value served as the manifest (two-space indentation)
//   manifest_text   the manifest's raw text instead (invalid JSON and the like)
//   installer_file  the file served as the installer
//   faults          scripted faults (service_host.h), path "manifest" or
//                   "installer"; for the installer also
//                     "cut" (after: bytes of the body, then the connection closes),
//                     "ignore_range" (200 with the whole file whatever Range says),
//                     "oversize" (extra: bytes appended past the file's end),
//                     "range_from" (from: a ranged request gets 206 with the
//                     file from this offset, whatever it asked for, and a
//                     Content-Range saying so; no_content_range: true leaves
//                     the header out)
// Journal: {"service": "webview_runtime", "listener", "path", "kind"
// ("manifest", "installer", "hop"), "range" (the header or null), "user_agent",
// "status", "fault" (index, when one applied)}.
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_webview_runtime_service();

}  // namespace vornw::testkit
