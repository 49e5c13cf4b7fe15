#pragma once
// Facts about the machine the launcher runs on: its first network adapter's
// hardware address, the operating system's names, administrator rights and
// the running processes. Every query reads the system afresh and degrades to
// an empty text or false; nothing here logs or fails.
#include <cstddef>
#include <string>

#include "launcher/tstring.h"
#include "platform/os_version.h"

namespace vornw::launcher {

// The hardware address of the first network adapter in interface order,
// passing over loopback and links without a hardware address (tun devices),
// as lower-case hexadecimal pairs joined by "-" (00-1a-2b-3c-4d-5e); empty
// when there is none or the adapters cannot be read.
_tstringA GetMacAddressText();
// Up to 8 address bytes as "%02x" pairs joined by "-".
_tstringA FormatMacAddress(const unsigned char* bytes, std::size_t length);

// What the operating system says of itself: uname and the os-release text.
using OsFacts = platform::OsFacts;
// The facts of this machine; fields that cannot be read stay empty.
OsFacts ReadOsFacts();
// The value of one key of an os-release text (quotes and escapes removed);
// empty when absent.
std::string OsReleaseValue(const std::string& os_release, const std::string& key);

// Short name: os-release NAME and VERSION_ID ("Debian GNU/Linux 12"), else the
// kernel's name; at most 99 bytes; empty when nothing can be read.
_tstringA GetOsShortName();
_tstringA OsShortName(const OsFacts& facts);
// The kernel's major and minor version ("6.1"); empty when it cannot be read.
_tstringA GetOsVersionCode();
_tstringA OsVersionCode(const OsFacts& facts);
// Full name: PRETTY_NAME, " (kernel <release>)" and ", 64-bit" on x86_64 or
// ", 32-bit" on x86 ("Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64),
// 64-bit"); at most 999 bytes; empty when the kernel facts cannot be read.
_tstringA GetOsFullName();
_tstringA OsFullName(const OsFacts& facts);

// Whether the launcher runs with administrator rights (effective user id 0).
bool IsRunAsAdmin();
// Whether a running process, this one included, has exactly this executable
// file name (case-sensitive; a path never matches).
bool IsProcessRunning(const std::u16string& exe_name);

}  // namespace vornw::launcher
