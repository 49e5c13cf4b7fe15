#pragma once
// The partner portal's real-name service, below the prefix "/pebble/":
//   GET  /pebble/user/realname/status?userId=...
//   POST /pebble/user/realname/submit  (application/x-www-form-urlencoded)
// Each request is journaled with its method, path, content type, the query's
// and the form's pairs in their order (decoded: '+' is a space) and the raw body.
//
// Scenario section "realname":
//   status  the JSON reply of the status query (default {"code":0,"message":"ok","data":{"status":1}})
//   submit  the JSON reply of the submission (default the same)
//   faults  scripted faults (service_host.h), path "user/realname/status" or
//           "user/realname/submit": "raw" for HTML pages or mistyped members,
//           delay_ms for a stall, "truncate" for a body cut off, and "flood"
//           of its own: a body of `bytes` bytes (a JSON object's opening and
//           then one long string) written 64 KiB at a time, with its length
//           declared or, with "chunked": true, in chunks; how many bytes the
//           double could write before the client closed the connection is
//           journaled as {"service":"realname","flood_written":N,"closed":bool}
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_realname_service();

}  // namespace vornw::testkit
