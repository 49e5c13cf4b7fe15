/*
 * Goes by the effective id, so a setuid-root program counts too.
 */
#include "platform/admin.h"

#include <unistd.h>

namespace vornw::platform {

bool is_elevated() { return ::geteuid() == 0; }

}  // namespace vornw::platform
