// vornw-services: the loopback double of the remote services.
//   vornw-services --journal FILE --ports FILE --tls-dir DIR [--scenario FILE] [--home-address IP]
#include <cstring>
#include <iostream>

#include "testkit/services/service_host.h"

int main(int argc, char** argv) {
  vornw::testkit::HostOptions options;
  // Options are read as pairs of flag and value, so i goes 1, 3, 5. A flag given twice keeps its
  // last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--scenario")
      options.scenario_file = value;
    else if (flag == "--journal")
      options.journal_file = value;
    else if (flag == "--ports")
      options.port_file = value;
    else if (flag == "--tls-dir")
      options.tls_dir = value;
    else if (flag == "--home-address")
      options.home_address = value;
    else {
      std::cerr << "vornw-services: unknown option " << flag << "\n";
      return 2;
    }
  }
  // These three have no default; the scenario and the home address may stay empty.
  if (options.journal_file.empty() || options.port_file.empty() || options.tls_dir.empty()) {
    std::cerr
        << "usage: vornw-services --journal FILE --ports FILE --tls-dir DIR [--scenario FILE] [--home-address IP]\n";
    return 2;
  }
  // Startup errors that are thrown, such as a scenario file that is not valid JSON, end with a
  // message and exit code 2, the same code run returns for its own startup failures.
  try {
    vornw::testkit::ServiceHost host(options);
    return host.run();
  } catch (const std::exception& e) {
    std::cerr << "vornw-services: " << e.what() << "\n";
    return 2;
  }
}
