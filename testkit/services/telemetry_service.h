#pragma once
// The telemetry service: initialisation ("sdk_init"), reports ("auth/report",
// "/auth/report") and device locations ("/vornw/user/location") below the
// prefix "/telemetry/". Every request is checked: the body's members and their
// types, its compact key-sorted form, the sign (recomputed here), the content
// type and the Authorization rules (none for event "init", else "BEARER"
// followed by the token issued last). A request that fails a check is
// answered with a rejection and journaled with its problems.
//
// Scenario section "telemetry":
//   sign_key  the key the signs are checked with (default "")
//   token     the upload token issued on initialisation (default "tok-<n>")
//   faults    scripted faults (service_host.h)
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_telemetry_service();

}  // namespace vornw::testkit
