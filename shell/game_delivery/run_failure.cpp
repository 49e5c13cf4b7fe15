/*
 * Prints failures as readable text and sorts errno values into lasting and passing ones, which
 * decides between Final and Retry.
 */
#include "shell/game_delivery/run_failure.h"

#include <cerrno>
#include <ostream>

namespace vornw::shell {

std::ostream& operator<<(std::ostream& out, FailureKind kind) {
  switch (kind) {
    case FailureKind::Retry: return out << "Retry";
    case FailureKind::BadPackage: return out << "BadPackage";
    case FailureKind::Final: return out << "Final";
    case FailureKind::Cancelled: return out << "Cancelled";
  }
  // Reached only by a value outside the enumerators, which is printed as its number.
  return out << "FailureKind(" << static_cast<int>(kind) << ")";
}

std::ostream& operator<<(std::ostream& out, const RunFailure& failure) {
  return out << failure.kind << ": " << failure.text;
}

bool is_lasting_write_error(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EACCES || err == EPERM;
}

}  // namespace vornw::shell
