#pragma once
// Removing a folder tree that others may change while it goes (a game's
// install folder): the folder is opened once, from the root, never through a
// symbolic link that anyone but root could change, and everything after works
// from that descriptor and its parent's. The removal never follows a link and
// never leaves the folder's mount: an entry of another mount is left alone and
// named. It holds a few descriptors whatever the tree's depth.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/no_follow.h"

namespace vornw::platform {

// What a file system object is and where it lies.
struct FileFacts {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::uint64_t> mount_id;  // when the kernel gives it
  bool mount_root = false;                // the root of a mount (a disk, a bind mount)
  mode_t mode = 0;
  nlink_t links = 0;
  uid_t owner = 0;
};

// The facts of the entry `name` of the folder `dir`, a link not followed; an
// empty `name` gives those of `dir` itself. Error: the errno.
std::expected<FileFacts, int> file_facts_at(int dir, const char* name);

// Whether two objects lie on one mount: by mount id where both have one (the
// files of an overlay report their layers' devices), else by device.
bool same_mount(const FileFacts& a, const FileFacts& b);

// A folder held open together with the folder it lies in.
struct HeldFolder {
  UniqueFd parent;
  UniqueFd folder;
  std::string name;       // its name in the parent
  std::string real_path;  // where the kernel has it, when it was opened
  FileFacts facts;
};

// Why a folder could not be held.
struct HoldFailure {
  enum class Kind {
    not_absolute,  // the text is not an absolute path of folder names ("." and ".." refused)
    missing,       // nothing by that name, or a file, or a link in the last place
    link,          // a symbolic link on the way to it
    mount_point,   // the folder is the root of a mount of its own
    system,        // the system refused (the errno says why)
  };
  Kind kind;
  int error = 0;
};

// Opens the absolute `path` component by component from "/", each folder as
// what it is (never through a link), and the folder itself from its parent
// without crossing into another mount and without a link in the last place.
// A link on the way is followed only when no one but root can change it: a
// link owned by root in a folder that root owns and that no one else may
// write (such as "/home -> var/home"); its text takes its place.
std::expected<HeldFolder, HoldFailure> hold_folder(std::string_view path);

// Opens the absolute folder `path` itself, a mount's root as well, reaching it
// as hold_folder reaches a folder's parent.
std::expected<UniqueFd, HoldFailure> open_folder_path(std::string_view path);

// The absolute folder `path` as a path without a link, its links resolved as
// hold_folder follows them (only those no one but root can change); the
// folder must exist. Errors as open_folder_path.
std::expected<std::string, HoldFailure> link_free_path(std::string_view path);

// Opens the folder `name` of the open folder `dir` as hold_folder opens the
// last place (on `dir`'s mount, not a link), checking that it is still the
// object of `expected` (device and inode).
std::expected<HeldFolder, HoldFailure> hold_child_folder(int dir, const std::string& name,
                                                         const FileFacts& expected);

// The path the kernel gives for an open descriptor; none when it has none
// (the object was removed, or /proc is missing).
std::optional<std::string> descriptor_path(int fd);

// What a removal of a tree's content left.
struct TreeRemoval {
  int error = 0;                         // the first failure's errno, 0 when none
  std::vector<std::string> other_mounts;  // entries of another mount, as `shown` paths
  bool kept() const { return !other_mounts.empty(); }
};

// Removes everything inside the folder `folder`: links are removed as links,
// folders are entered only on the folder's own mount, and an entry of another
// mount stays, with the folders that lead to it. Entries are named below
// `shown`, the folder's path as the caller speaks of it.
TreeRemoval remove_tree_contents(int folder, std::string_view shown);

// Gives the owner write access to everything inside the folder on its own
// mount (folders, and regular files with one link only: a file linked from
// elsewhere keeps its mode). Never fails.
void make_tree_writable(int folder);

// Renames the entry `from` of `dir` to `to` in the same folder, never
// replacing what stands there. Error: the errno (EEXIST when `to` is taken;
// EINVAL, ENOSYS or EOPNOTSUPP where the file system cannot rename without
// replacing, as NTFS, FAT and exFAT disks mounted through FUSE cannot).
std::expected<void, int> rename_entry(int dir, const std::string& from, const std::string& to);

#ifdef VORNW_TESTING
// Makes rename_entry answer `error` without renaming (0: rename again).
void set_rename_refusal_for_testing(int error);
#endif

// Removes the empty folder `name` of `dir` when it is still the object of
// `expected`. Error: the errno (ESTALE when another stands there).
std::expected<void, int> remove_empty_folder(int dir, const std::string& name, const FileFacts& expected);

}  // namespace vornw::platform
