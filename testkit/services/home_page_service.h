#pragma once
// The game's official home page, a small page of the double's own making:
//   GET /    the page (HTML); its query (ct, co) is journaled as it came
// The page is served on every listener and, when the double runs with a home
// address, on that address's HTTPS port 443 too, whose certificate names the
// official home host, so that the shell's home view frames it at its real
// address inside a private network (the name resolved to that address).
//
// Scenario section "home_page": faults (service_host.h; "path" is "/");
// "frames", a list of addresses the page shows in frames of its own, as a
// home page carries third-party content.
#include <memory>

namespace vornw::testkit {

class Service;

// The official home page's host name.
inline constexpr const char* kOfficialHomeHost = "ardent.vornw.com";
// The heading the page shows, for tests that look into the frame.
inline constexpr const char* kHomePageHeading = "Ardent英雄 · 测试服主页";

std::unique_ptr<Service> make_home_page_service();

}  // namespace vornw::testkit
