#pragma once
// The telemetry service: initialisation ("sdk_init"), reports ("auth/report",
// "/auth/report") and device locations ("/vornw/user/location") below the
// prefix "/telemetry/". Every request is checked: the body's members and their
// types, its compact key-sorted form, the sign (recomputed here), the content
// type and the Authorization rules (none for event "init", else "BEARER"
// followed by the token issued last). A request that fails a check is
// answered with a rejection and journaled with its problems.
//
// The shell's client (scenario "client": "shell") speaks the same protocol with
// its own figures: "sdk_init" sends ram and disk "unknown", reports carry no
// identity members (guid, role_id, ...) and its login is a BI_ACCOUNT_PROPERTY
// report with oper_type 0 on "auth/report".
//
// Below "/telemetry/blackhole/" every request is journaled and then held
// without an answer for "hold_ms", so that a client's time limit runs out (curl
// ends with 28); the hold ends with an empty 204 reply.
//
// Scenario section "telemetry":
//   sign_key  the key the signs are checked with (default "")
//   token     the upload token issued on initialisation (default "tok-<n>")
//   client    "statpost" (default) or "shell": whose fixed figures are checked
//   hold_ms   how long the black hole holds a request (default 3000)
//   faults    scripted faults (service_host.h)
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_telemetry_service();

}  // namespace vornw::testkit
