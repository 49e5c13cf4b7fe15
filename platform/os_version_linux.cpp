#include "platform/os_version.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace vornw::platform {
namespace {

// os-release is a link into /usr/lib on most systems: it is followed here,
// the file is only read.
std::string read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

OsFacts read_os_facts() {
  OsFacts facts;
  utsname names{};
  if (::uname(&names) == 0) {
    facts.sysname = names.sysname;
    facts.release = names.release;
    facts.machine = names.machine;
  }
  facts.os_release = read_text_file("/etc/os-release");
  if (facts.os_release.empty()) facts.os_release = read_text_file("/usr/lib/os-release");
  return facts;
}

}  // namespace vornw::platform
