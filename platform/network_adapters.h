#pragma once
// The machine's network adapters, as the adapter list of the IP helper
// functions gives them.
#include <string>
#include <vector>

namespace vornw::platform {

struct NetworkAdapter {
  std::string name;                           // "eth0"
  std::vector<unsigned char> hardware_address;  // empty for links without one (tun devices)
  bool loopback = false;
};

// The adapters in interface order; empty when they cannot be read.
std::vector<NetworkAdapter> network_adapters();

}  // namespace vornw::platform
