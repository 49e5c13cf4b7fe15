/*
 * Gathers the services that the double plays into one vector, one factory call for each, and hands
 * ownership of them to the caller through the vector's unique pointers.
 */
#include "testkit/services/account_sdk_service.h"
#include "testkit/services/home_page_service.h"
#include "testkit/services/login_background_service.h"
#include "testkit/services/legacy_restore_service.h"
#include "testkit/services/realname_service.h"
#include "testkit/services/experience_access_service.h"
#include "testkit/services/service_host.h"
#include "testkit/services/telemetry_service.h"
#include "testkit/services/update_service.h"
#include "testkit/services/update_mirrors_service.h"
#include "testkit/services/webview_runtime_service.h"

namespace vornw::testkit {

// The returned order is the order of the calls below. Each factory result is a temporary, so
// push_back moves it in; a unique_ptr can't be copied, and the vector becomes the sole owner.
std::vector<std::unique_ptr<Service>> make_all_services() {
  std::vector<std::unique_ptr<Service>> services;
  services.push_back(make_telemetry_service());
  services.push_back(make_update_service());
  services.push_back(make_update_mirrors_service());
  services.push_back(make_account_sdk_service());
  services.push_back(make_login_background_service());
  services.push_back(make_legacy_restore_service());
  services.push_back(make_webview_runtime_service());
  services.push_back(make_realname_service());
  services.push_back(make_experience_access_service());
  services.push_back(make_home_page_service());
  return services;
}

}  // namespace vornw::testkit
