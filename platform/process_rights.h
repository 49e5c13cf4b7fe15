#pragma once
// Whose rights a program started in a folder gets. A folder is opened once,
// from / down, never through a link, and held: what is checked and entered
// later is that folder, whatever its path names meanwhile. Its programs run
// with the rights of the nearest folder from it up to / that an account other
// than root owns or can write; only where root alone can write every one of
// those folders do they run as root. What root writes in an account's folder
// is given to that account.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/account.h"
#include "platform/no_follow.h"

namespace vornw::platform {

// A folder held open for the programs started in it.
struct ProgramFolder {
  UniqueFd fd;
  std::filesystem::path path;  // absolute, as opened
  // The account the programs run as; none: root.
  std::optional<Account> account;
  // The folder whose owner or writer decided the account (empty for root).
  std::filesystem::path account_folder;
};

// Opens `folder` (made absolute and normal) component by component from /,
// refusing a link anywhere, and finds whose rights its programs get. Any
// folder up to / that more than one account other than root can write (by
// its owner, its group or everyone, a sticky folder counting for its owner
// only) refuses the start. Errors:
// "打开游戏目录失败 {folder}: {system text}"; "打开游戏目录失败 {folder}:
// {component} 是符号链接"; "目录 {dir} 可由多个账户写入，拒绝以该目录的权限启动程序。";
// "目录 {dir} 的所有者无法确定: {account error}".
Result<ProgramFolder> hold_program_folder(const std::filesystem::path& folder);

// Gives every entry that root owns in the tree of the open folder `folder`,
// the folder itself included, to the account (uid and gid), relative to the
// held descriptors and never through a link: links are left as they are, a
// file with more than one name (it may be a name of a file elsewhere) is not
// given, nor is anything on another mount. The number of entries given;
// failures (a disk without Unix owners) are skipped.
std::size_t give_tree_to(int folder, uid_t uid, gid_t gid);

// Creates (or replaces) the file `name` in the open folder `folder` with
// `bytes`, `mode` (its permission bits only), owned by the account when one
// is given: written under a temporary name and renamed into place, so that a
// link or anything else standing under the name is replaced, never followed.
// Error: the system's error text.
Status write_file_in(int folder, const std::string& name, std::string_view bytes, unsigned mode,
                     const Account* owner);

}  // namespace vornw::platform
