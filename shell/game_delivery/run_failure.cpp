#include "shell/game_delivery/run_failure.h"

#include <cerrno>
#include <ostream>

namespace vornw::shell {

std::ostream& operator<<(std::ostream& out, const RunFailure& failure) { return out << failure.text; }

bool is_lasting_write_error(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EACCES || err == EPERM;
}

}  // namespace vornw::shell
