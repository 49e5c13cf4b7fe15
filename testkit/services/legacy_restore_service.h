#pragma once
// The shared remote configuration and the older client's installer download,
// below the prefix "/legacy_restore/":
//   GET  config/login-backgrounds.json   the configuration document
//   GET, HEAD installer/<name>           the installer file
//
// Scenario section "legacy_restore":
//   config          the document: a JSON value written as it is, or a text sent raw;
//                   absent: 404 Not Found
//   installer_file  path of the file served for every installer name; absent: 404
//   content_length  "exact" (default), "zero" (a HEAD answers Content-Length 0)
//                   or "none" (chunked, no Content-Length at all)
//   faults          scripted faults (service_host.h), path "config" or "installer"
// Journal: {"service": "legacy_restore", "method", "path", "status"}.
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_legacy_restore_service();

}  // namespace vornw::testkit
