#pragma once
// The game's four update mirrors, plain HTTP below the prefixes "/mirror1/" to
// "/mirror4/". Each serves "Platform/Client/Config/<file>" for the files its
// scenario gives, and 404 Not Found for every other path.
//
// Scenario section "update_mirrors":
//   mirror1 … mirror4   {file name: content}, e.g. {"UpdateCfg_5.xml": "<Cfg>…</Cfg>"}
//   faults              scripted faults (service_host.h), path "mirrorN/<file>"
// Journal: {"service": "update_mirrors", "mirror": N, "file": name, "status": code}.
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_update_mirrors_service();

}  // namespace vornw::testkit
