#pragma once
// What the operating system says of itself, where Windows gives its version
// and build: the kernel's names (uname) and the os-release text.
#include <string>

namespace vornw::platform {

struct OsFacts {
  std::string sysname;     // "Linux"
  std::string release;     // kernel release, "6.1.0-18-amd64"
  std::string machine;     // "x86_64"
  std::string os_release;  // contents of /etc/os-release (or /usr/lib/os-release)
};

// The facts of this machine; fields that cannot be read stay empty.
OsFacts read_os_facts();

}  // namespace vornw::platform
