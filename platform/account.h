#pragma once
// Accounts of the system, and what a program root starts for one of them is
// given: the drop of root's rights for good, and the environment of a session
// on our display (its own folders and a copy of the display's cookie).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vornw::platform {

// An account as the password and group databases give it: its primary group
// and every group it belongs to (the primary one included).
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::filesystem::path home;
};

// The account with this uid. Error: "找不到账户：<uid>" when the password
// database has none.
Result<Account> account_of_uid(uid_t uid);
// A user name, or a decimal uid. Error: "找不到账户：<text>".
Result<Account> account_named(std::string_view name_or_uid);

// Drops the calling process to the account for good: the bounding and
// ambient capability sets emptied, then the supplementary groups, the gid and
// the uid (real, effective and saved) set, every capability cleared and
// PR_SET_NO_NEW_PRIVS set. Async-signal-safe and allocation-free, so that a
// cloned child may call it before exec. Refuses uid 0 (EINVAL). 0, or the
// errno of the step that failed (the process may then be half dropped: end it).
int drop_to_account_raw(uid_t uid, gid_t gid, const gid_t* groups, std::size_t group_count) noexcept;
// The same for this process. Error: the system's error text of the failed step.
Status drop_to_account(const Account& account);

// The environment that a program root starts for the account on our display
// is given, prepared by root:
//  - DISPLAY, ours (none without one);
//  - XAUTHORITY: a file of mode 0600 owned by the account holding our
//    display's cookie entry, copied with xauth from $XAUTHORITY (else root's
//    ~/.Xauthority); none when we hold no cookie for the display;
//  - HOME: the account's home folder when it exists and is the account's,
//    else a folder of its own as below;
//  - XDG_RUNTIME_DIR: /run/user/<uid> when it is the account's and 0700,
//    else a folder of its own; XDG_CACHE_HOME: always a folder of its own;
//  - DBUS_SESSION_BUS_ADDRESS: only when /run/user/<uid>/bus exists and is
//    the account's.
// The folders of its own are 0700 folders owned by the account in
// <ProgramData>/Vorn.net/accounts/<uid>/; every folder up to `accounts` is
// root's and only root can write it, and none is reached through a link. The
// cookie lies in `accounts`, where the account can read but not replace it.
// The pairs replace or add to the child's environment; the caller removes the
// other XDG_* and DBUS_* variables of root's. Error: the folder or step that
// failed, with the system's error text.
Result<std::vector<std::pair<std::string, std::string>>> account_session_environment(const Account& account);

}  // namespace vornw::platform
