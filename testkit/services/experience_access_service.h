#pragma once
// The experience-server access service: GET "/cases2025/checkin/check"
// (meant for HTTPS) and "/activity/cases2025/checkin/check" (the test
// service, meant for plain HTTP), each with the query parameter `accountId`
// and the header "Authorization: BEARER <token>".
//
// Scenario section "experience_access":
//   token     the expected token; a request without "BEARER <token>" gets 401
//             {"code":401} (default: any token is accepted)
//   status    the reply's status (default 200)
//   body      the reply's body as raw text (default {"code":1})
//   faults    scripted faults (service_host.h), path "check" or "activity/check"
// Journal: {"service": "experience_access", "listener", "path", "account_id"
// (the decoded parameter, null when missing), "authorization", "status",
// "problems": [...]}.
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_experience_access_service();

}  // namespace vornw::testkit
