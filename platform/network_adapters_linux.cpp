/*
 * Turns the kernel's interface address list into adapters by keeping the AF_PACKET entries, which
 * carry the hardware address; the IPv4 and IPv6 entries of the same interfaces are passed over.
 */
#include "platform/network_adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

namespace vornw::platform {

std::vector<NetworkAdapter> network_adapters() {
  std::vector<NetworkAdapter> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    NetworkAdapter adapter;
    adapter.name = it->ifa_name != nullptr ? it->ifa_name : "";
    // sll_halen is the address length: 6 for Ethernet, while 0 leaves the vector empty.
    adapter.hardware_address.assign(link->sll_addr, link->sll_addr + link->sll_halen);
    adapter.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    adapters.push_back(std::move(adapter));
  }
  ::freeifaddrs(list);
  return adapters;
}

}  // namespace vornw::platform
