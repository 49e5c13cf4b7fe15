#pragma once
// The folders that belong to the people of the machine, whoever the program
// runs as: it runs as root, so its own HOME names none of them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornw::shell {

// Who started the program through sudo (SUDO_USER, SUDO_UID) or pkexec
// (PKEXEC_UID), and this process's HOME, as the environment said when the
// shell set up; an unset or empty variable gives none.
struct AccountEnvironment {
  std::optional<std::string> sudo_user;
  std::optional<std::string> sudo_uid;
  std::optional<std::string> pkexec_uid;
  std::optional<std::string> home;

  static AccountEnvironment from_environment();
};

// Every account's home folder from the password database, and the person who
// started the program through sudo or pkexec, and this process's HOME, as
// `environment` names them; then, for the accounts the database
// does not list, every folder directly inside /home and inside each listed
// home's parent (but "/"), except one named after the game that is no listed
// home. With each home its user folders (those its `.config/user-dirs.dirs`
// names, read through a link too, and the usual Desktop, Documents,
// Downloads, Music, Pictures, Videos, Public, Templates) and its `.config`,
// `.local`, `.local/share` and `.cache`. Absolute paths only, as written
// (links not resolved). Never fails: what cannot be read adds nothing.
std::vector<std::filesystem::path> account_folders(const AccountEnvironment& environment);

}  // namespace vornw::shell
