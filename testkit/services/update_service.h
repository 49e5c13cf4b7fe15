#pragma once
// The launcher's update service: mirrors below "/update/<mirror>/", each
// serving the files of a folder (a tree that update_fixture.h publishes) with
// a Content-Length, byte for byte. Every request is journaled with its mirror,
// its raw target (as the client encoded it), its decoded path below the
// mirror, the user agent, the Range header, a "count" (the how-manieth
// request for that path this is since the scenario was set) and the fault
// that applied.
//
// Scenario section "update":
//   mirrors  {"<name>": {"root": "<folder>", "down": bool}}; a mirror that is
//            down answers 503 with an empty body; an unknown mirror 404
//   faults   scripted faults (service_host.h); "path" is "<mirror>/<path>",
//            the decoded path below "/update/". Besides the shared actions
//            (accept after delay_ms: a stall before the headers; raw, e.g.
//            status 404; redirect; truncate), this service knows:
//              "partial"    206 with the whole file and a Content-Range
//              "no_length"  the file without a Content-Length (chunked)
//              "cut"        the file's Content-Length, only `after_bytes`
//                           bytes, then the connection ends
//              "stall_body" `after_bytes` bytes, a pause of `stall_ms`, then
//                           the rest
//              "corrupt"    the file with every byte from `at` (default 0)
//                           to `at` + `count` (default 1) inverted
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_update_service();

}  // namespace vornw::testkit
