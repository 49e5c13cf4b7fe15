#include "platform/tree_remover.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>

namespace vornw::platform {

namespace {

// openat2 with `resolve`; ENOSYS where the kernel has none.
int open_resolved(int dir, const char* path, std::uint64_t resolve) {
  struct open_how how {};
  // No O_NOFOLLOW: with O_DIRECTORY it would make a link in the last place
  // ENOTDIR, where RESOLVE_NO_SYMLINKS tells it apart with ELOOP.
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// The mount points /proc/self/mountinfo lists (octal escapes decoded): the
// only sign of a bind mount of the same file system where the kernel gives no
// mount ids.
std::set<std::string> listed_mount_points() {
  std::set<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string_view raw = std::string_view(line).substr(at, line.find(' ', at) - at);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        const std::string_view digits = raw.substr(i + 1, 3);
        if (digits.find_first_not_of("01234567") == std::string_view::npos) {
          point += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
          i += 3;
          continue;
        }
      }
      point += raw[i];
    }
    out.insert(std::move(point));
  }
  return out;
}

// One walk below a folder: it stays on the folder's mount.
struct Walk {
  FileFacts root;
  std::set<std::string> listed;  // mount points, only where mount ids are missing
  std::optional<std::string> real_root;

  explicit Walk(int folder) {
    if (auto facts = file_facts_at(folder, "")) root = *facts;
    if (!root.mount_id) {
      listed = listed_mount_points();
      real_root = descriptor_path(folder);
    }
  }

  // Whether the entry (at `relative` below the root, a text made only where
  // the kernel gives no mount ids) lies on the walk's mount.
  template <typename Relative>
  bool own(const FileFacts& facts, const Relative& relative) const {
    if (!same_mount(facts, root) || facts.mount_root) return false;
    return root.mount_id || !real_root || !listed.contains(*real_root + "/" + relative());
  }
};

// Opens the folder entry whose facts were read, checking it is still that folder.
UniqueFd open_entry_folder(int dir, const std::string& name, const FileFacts& facts) {
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return sub;
  auto now = file_facts_at(sub.get(), "");
  if (!now || now->device != facts.device || now->inode != facts.inode) {
    errno = ESTALE;
    return UniqueFd();
  }
  return sub;
}

// What a walk does with the entries below its folder.
struct Visitor {
  // An entry on the walk's mount that is no folder, in the open folder `dir`.
  std::function<void(int dir, const std::string& name, const FileFacts& facts)> file;
  // A folder of the walk's mount, right after it was opened, before its entries.
  std::function<void(int folder, const FileFacts& facts)> entered;
  // A folder whose entries were all visited, named in the open folder `dir`;
  // `kept`: something below it stays.
  std::function<void(int dir, const std::string& name, bool kept)> left;
  // An entry of another mount, by its path below the walk's folder.
  std::function<void(const std::string& relative)> other_mount;
  // A failure's errno.
  std::function<void(int error)> failed;
};

// Visits everything below `folder` on its mount, depth first, holding the
// descriptors of the folder being listed and of its parent only: the way back
// up is "..", checked to be the folder that was entered. A folder moved away
// meanwhile ends the walk with ESTALE (the next pass starts from the top).
void walk_tree(int folder, const Visitor& visit) {
  const Walk walk(folder);
  // One folder on the way down: what it is, its name above, its entries (and
  // how far they were visited), where its relative path began.
  struct Level {
    FileFacts facts;
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t relative_start = 0;
    bool kept = false;
  };
  std::vector<Level> levels;
  levels.push_back(Level{walk.root, "", entry_names(folder), 0, 0, false});
  std::string relative;  // of the folder being listed
  UniqueFd current;      // that folder, once below `folder`
  const auto current_fd = [&] { return current ? current.get() : folder; };
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next < top.names.size()) {
      const std::string& name = top.names[top.next++];
      const int dir = current_fd();
      auto facts = file_facts_at(dir, name.c_str());
      if (!facts) {
        if (facts.error() != ENOENT) visit.failed(facts.error());
        continue;
      }
      const auto entry_relative = [&] { return relative.empty() ? name : relative + "/" + name; };
      if (!walk.own(*facts, entry_relative)) {
        visit.other_mount(entry_relative());
        top.kept = true;
        continue;
      }
      if (!S_ISDIR(facts->mode)) {
        visit.file(dir, name, *facts);
        continue;
      }
      UniqueFd sub = open_entry_folder(dir, name, *facts);
      if (!sub) {
        if (errno != ENOENT) visit.failed(errno);
        continue;
      }
      visit.entered(sub.get(), *facts);
      Level below{*facts, name, entry_names(sub.get()), 0, relative.size(), false};
      relative += relative.empty() ? name : "/" + name;
      current = std::move(sub);
      levels.push_back(std::move(below));
      continue;
    }
    if (levels.size() == 1) return;
    Level done = std::move(levels.back());
    levels.pop_back();
    relative.resize(done.relative_start);
    if (levels.size() == 1) {
      current.reset();
    } else {
      UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::expected<FileFacts, int> up_facts = std::unexpected(errno);
      if (up) up_facts = file_facts_at(up.get(), "");
      const FileFacts& expected = levels.back().facts;
      if (!up_facts || up_facts->device != expected.device || up_facts->inode != expected.inode) {
        visit.failed(ESTALE);
        return;
      }
      current = std::move(up);
    }
    if (done.kept) levels.back().kept = true;
    visit.left(current_fd(), done.name, done.kept);
  }
}

// The names of a path text; "." dropped, ".." kept.
std::vector<std::string> path_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty() && part != ".") names.emplace_back(part);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return names;
}

// The names of an absolute path of folder names; "." and ".." refused.
std::expected<std::vector<std::string>, HoldFailure> absolute_names(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(HoldFailure{HoldFailure::Kind::not_absolute, EINVAL});
  std::vector<std::string> names;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part == "." || part == "..") return std::unexpected(HoldFailure{HoldFailure::Kind::not_absolute, EINVAL});
    if (!part.empty()) names.emplace_back(part);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return names;
}

// Whether no one but root can change the link: root owns it, and the folder
// it stands in, which no one else may write (a sticky folder open to all
// included: its other users may not replace root's link, but "/tmp" is no
// place a system keeps its layout).
bool unchangeable_link(const FileFacts& link, const FileFacts& folder) {
  return link.owner == 0 && folder.owner == 0 && !(folder.mode & (S_IWGRP | S_IWOTH));
}

// The kernel's own limit of links on one path.
constexpr int kMaxLinks = 40;

// Opens the folder that `names` lead to from "/", each folder as what it is
// (O_NOFOLLOW, checked to be the object looked at). A link on the way is
// followed only where unchangeable_link holds: its text takes its place,
// resolved against the folders walked so far (which hold no link), and the
// walk starts again from "/".
// `walked_out`, when given, receives the names of the folders walked last:
// the same folder's path without a link.
std::expected<UniqueFd, HoldFailure> open_names(std::vector<std::string> names,
                                                std::vector<std::string>* walked_out = nullptr) {
  using Kind = HoldFailure::Kind;
  for (int links = 0;;) {
    UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(HoldFailure{Kind::system, errno});
    std::vector<std::string> walked;
    std::optional<std::vector<std::string>> instead;
    for (std::size_t i = 0; i < names.size() && !instead; ++i) {
      const std::string& name = names[i];
      auto facts = file_facts_at(dir.get(), name.c_str());
      if (!facts) {
        const int err = facts.error();
        return std::unexpected(HoldFailure{err == ENOENT || err == ENOTDIR ? Kind::missing : Kind::system, err});
      }
      if (S_ISDIR(facts->mode)) {
        UniqueFd sub = open_entry_folder(dir.get(), name, *facts);
        if (!sub) {
          const int err = errno;
          if (err == ELOOP) return std::unexpected(HoldFailure{Kind::link, err});
          return std::unexpected(HoldFailure{err == ENOENT || err == ENOTDIR ? Kind::missing : Kind::system, err});
        }
        dir = std::move(sub);
        walked.push_back(name);
        continue;
      }
      if (!S_ISLNK(facts->mode)) return std::unexpected(HoldFailure{Kind::missing, ENOTDIR});
      auto here = file_facts_at(dir.get(), "");
      if (!here) return std::unexpected(HoldFailure{Kind::system, here.error()});
      if (!unchangeable_link(*facts, *here) || ++links > kMaxLinks) return std::unexpected(HoldFailure{Kind::link, ELOOP});
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::unexpected(HoldFailure{Kind::system, n < 0 ? errno : ENAMETOOLONG});
      }
      target.resize(static_cast<std::size_t>(n));
      std::vector<std::string> next = target.front() == '/' ? std::vector<std::string>{} : walked;
      for (auto& part : path_names(target)) {
        if (part != "..") {
          next.push_back(std::move(part));
        } else if (!next.empty()) {
          next.pop_back();
        }
      }
      next.insert(next.end(), names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end());
      instead = std::move(next);
    }
    if (!instead) {
      if (walked_out) *walked_out = std::move(walked);
      return dir;
    }
    names = std::move(*instead);
  }
}

// Opens the folder `name` of the open folder `parent` without following a
// link or entering another mount.
std::expected<HeldFolder, HoldFailure> hold_in(UniqueFd parent, const std::string& name) {
  using Kind = HoldFailure::Kind;
  auto named = file_facts_at(parent.get(), name.c_str());
  if (!named) return std::unexpected(HoldFailure{named.error() == ENOENT ? Kind::missing : Kind::system, named.error()});
  if (!S_ISDIR(named->mode)) return std::unexpected(HoldFailure{Kind::missing, ENOTDIR});
  UniqueFd folder(open_resolved(parent.get(), name.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV));
  if (!folder && errno == ENOSYS) {
    auto opened = open_folder_at(parent.get(), name.c_str());
    if (opened) folder = std::move(*opened);
    errno = opened ? 0 : opened.error();
  }
  if (!folder) {
    const int err = errno;
    if (err == EXDEV) return std::unexpected(HoldFailure{Kind::mount_point, err});
    if (err == ELOOP || err == ENOTDIR || err == ENOENT) return std::unexpected(HoldFailure{Kind::missing, err});
    return std::unexpected(HoldFailure{Kind::system, err});
  }
  auto facts = file_facts_at(folder.get(), "");
  auto parent_facts = file_facts_at(parent.get(), "");
  if (!facts) return std::unexpected(HoldFailure{Kind::system, facts.error()});
  if (!parent_facts) return std::unexpected(HoldFailure{Kind::system, parent_facts.error()});
  if (facts->mount_root || !same_mount(*facts, *parent_facts)) return std::unexpected(HoldFailure{Kind::mount_point, EXDEV});
  HeldFolder held;
  held.real_path = descriptor_path(folder.get()).value_or("");
  held.parent = std::move(parent);
  held.folder = std::move(folder);
  held.name = name;
  held.facts = *facts;
  return held;
}

#ifdef VORNW_TESTING
std::atomic<int> rename_refusal{0};
#endif

}  // namespace

std::expected<FileFacts, int> file_facts_at(int dir, const char* name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_UID | STATX_MNT_ID, &stx) != 0) {
    return std::unexpected(errno);
  }
  FileFacts facts;
  facts.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  facts.inode = static_cast<ino_t>(stx.stx_ino);
  if (stx.stx_mask & STATX_MNT_ID) facts.mount_id = stx.stx_mnt_id;
  facts.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  facts.mode = stx.stx_mode;
  facts.links = stx.stx_nlink;
  facts.owner = stx.stx_uid;
  return facts;
}

bool same_mount(const FileFacts& a, const FileFacts& b) {
  if (a.mount_id && b.mount_id) return *a.mount_id == *b.mount_id;
  return a.device == b.device;
}

std::expected<HeldFolder, HoldFailure> hold_folder(std::string_view path) {
  auto names = absolute_names(path);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(HoldFailure{HoldFailure::Kind::mount_point, EBUSY});
  std::string last = std::move(names->back());
  names->pop_back();
  auto parent = open_names(std::move(*names));
  if (!parent) return std::unexpected(parent.error());
  return hold_in(std::move(*parent), last);
}

std::expected<UniqueFd, HoldFailure> open_folder_path(std::string_view path) {
  auto names = absolute_names(path);
  if (!names) return std::unexpected(names.error());
  return open_names(std::move(*names));
}

std::expected<std::string, HoldFailure> link_free_path(std::string_view path) {
  auto names = absolute_names(path);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> walked;
  auto opened = open_names(std::move(*names), &walked);
  if (!opened) return std::unexpected(opened.error());
  std::string text;
  for (const auto& name : walked) text += "/" + name;
  return text.empty() ? std::string("/") : text;
}

std::expected<HeldFolder, HoldFailure> hold_child_folder(int dir, const std::string& name,
                                                         const FileFacts& expected) {
  UniqueFd parent(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!parent) return std::unexpected(HoldFailure{HoldFailure::Kind::system, errno});
  auto held = hold_in(std::move(parent), name);
  if (held && (held->facts.device != expected.device || held->facts.inode != expected.inode)) {
    return std::unexpected(HoldFailure{HoldFailure::Kind::missing, ESTALE});
  }
  return held;
}

std::optional<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (target.front() != '/' || target.ends_with(" (deleted)")) return std::nullopt;
  return target;
}

TreeRemoval remove_tree_contents(int folder, std::string_view shown) {
  TreeRemoval out;
  std::string base(shown);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const auto note = [&](int err) {
    if (err && err != ENOENT && !out.error) out.error = err;
  };
  Visitor visit;
  visit.file = [&](int dir, const std::string& name, const FileFacts&) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) note(errno);
  };
  visit.entered = [](int, const FileFacts&) {};
  visit.left = [&](int dir, const std::string& name, bool kept) {
    if (!kept && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) note(errno);
  };
  visit.other_mount = [&](const std::string& relative) { out.other_mounts.push_back(base + "/" + relative); };
  visit.failed = note;
  walk_tree(folder, visit);
  return out;
}

void make_tree_writable(int folder) {
  Visitor visit;
  visit.file = [](int dir, const std::string& name, const FileFacts& facts) {
    if (!S_ISREG(facts.mode) || facts.links != 1 || (facts.mode & S_IWUSR)) return;
    // Opened first, so that the mode goes to the file whose facts were read.
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return;
    auto now = file_facts_at(file.get(), "");
    if (!now || !S_ISREG(now->mode) || now->links != 1 || now->inode != facts.inode || now->device != facts.device) {
      return;
    }
    ::fchmod(file.get(), (now->mode & 07777) | S_IWUSR);
  };
  visit.entered = [](int sub, const FileFacts& facts) {
    if ((facts.mode & S_IRWXU) != S_IRWXU) ::fchmod(sub, (facts.mode & 07777) | S_IRWXU);
  };
  visit.left = [](int, const std::string&, bool) {};
  visit.other_mount = [](const std::string&) {};
  visit.failed = [](int) {};
  walk_tree(folder, visit);
}

std::expected<void, int> rename_entry(int dir, const std::string& from, const std::string& to) {
#ifdef VORNW_TESTING
  if (const int refusal = rename_refusal.load()) return std::unexpected(refusal);
#endif
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
  return {};
}

#ifdef VORNW_TESTING
void set_rename_refusal_for_testing(int error) { rename_refusal.store(error); }
#endif

std::expected<void, int> remove_empty_folder(int dir, const std::string& name, const FileFacts& expected) {
  auto facts = file_facts_at(dir, name.c_str());
  if (!facts) return std::unexpected(facts.error());
  if (facts->device != expected.device || facts->inode != expected.inode) return std::unexpected(ESTALE);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vornw::platform
