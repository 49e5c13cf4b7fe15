#pragma once
// The account SDK service, below the prefix "/account/": the nine named
// requests at their paths (sdk/MeXg2bp, sdk/v2/captcha.login,
// sdk/v2/normal.login, sdk/mini/client/usrlogin.pebble, sdk/checkoutpaylimit,
// api/query/role, and the pages sdk/snsLogin, views/rspassword.jsp,
// passport/views/register.jsp). Every request is journaled with the problems
// found: the body's member set and types, its keys in byte order with no
// white space, the content type, and each `Sign`, `sign` or `sig` recomputed
// here from the test keys. A request with problems is answered
// {"ERR": "request refused: ...", "RES": 1001}; a sound one {"RES": 0, "MSG": msg}.
//
// Scenario section "account_sdk":
//   merchant_id, signing_key, role_query_key   the keys the signs are checked with
//   msg    {path: value}: the MSG of a sound request on that path (default
//          {"AccessToken": "tok-<path>", "AccountID": "acc-1"} for logins, {} otherwise)
//   faults scripted faults (service_host.h); "path" is the path below the prefix
#include <memory>

#include "testkit/services/service_host.h"

namespace vornw::testkit {

std::unique_ptr<Service> make_account_sdk_service();

}  // namespace vornw::testkit
