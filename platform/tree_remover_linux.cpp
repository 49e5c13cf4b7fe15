#include "platform/tree_remover.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <span>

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

  // Whether the entry (at `relative` below the root) lies on the walk's mount.
  bool own(const FileFacts& facts, const std::string& relative) const {
    if (!same_mount(facts, root) || facts.mount_root) return false;
    return root.mount_id || !real_root || !listed.contains(*real_root + "/" + relative);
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

void remove_inside(const Walk& walk, int dir, const std::string& relative, const std::string& shown,
                   TreeRemoval& out, bool& kept) {
  const auto note = [&](int err) {
    if (err && err != ENOENT && !out.error) out.error = err;
  };
  for (const auto& name : entry_names(dir)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    auto facts = file_facts_at(dir, name.c_str());
    if (!facts) {
      note(facts.error());
      continue;
    }
    if (!walk.own(*facts, rel)) {
      out.other_mounts.push_back(shown + "/" + rel);
      kept = true;
      continue;
    }
    if (!S_ISDIR(facts->mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0) note(errno);
      continue;
    }
    UniqueFd sub = open_entry_folder(dir, name, *facts);
    if (!sub) {
      note(errno);
      continue;
    }
    bool kept_inside = false;
    remove_inside(walk, sub.get(), rel, shown, out, kept_inside);
    if (kept_inside) {
      kept = true;
      continue;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }
}

void writable_inside(const Walk& walk, int dir, const std::string& relative) {
  for (const auto& name : entry_names(dir)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    auto facts = file_facts_at(dir, name.c_str());
    if (!facts || !walk.own(*facts, rel)) continue;
    if (S_ISDIR(facts->mode)) {
      UniqueFd sub = open_entry_folder(dir, name, *facts);
      if (!sub) continue;
      if ((facts->mode & S_IRWXU) != S_IRWXU) ::fchmod(sub.get(), (facts->mode & 07777) | S_IRWXU);
      writable_inside(walk, sub.get(), rel);
    } else if (S_ISREG(facts->mode) && facts->links == 1 && !(facts->mode & S_IWUSR)) {
      // Opened first, so that the mode goes to the file whose facts were read.
      UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file) continue;
      auto now = file_facts_at(file.get(), "");
      if (!now || !S_ISREG(now->mode) || now->links != 1 || now->inode != facts->inode ||
          now->device != facts->device) {
        continue;
      }
      ::fchmod(file.get(), (now->mode & 07777) | S_IWUSR);
    }
  }
}

std::expected<UniqueFd, HoldFailure> open_parent(int root, const std::vector<std::string>& parts) {
  using Kind = HoldFailure::Kind;
  if (parts.size() == 1) {
    UniqueFd copy(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(HoldFailure{Kind::system, errno});
    return copy;
  }
  std::string path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
  UniqueFd parent(open_resolved(root, path.c_str(), RESOLVE_NO_SYMLINKS));
  if (parent) return parent;
  const int err = errno;
  if (err == ELOOP) return std::unexpected(HoldFailure{Kind::link, err});
  if (err == ENOENT || err == ENOTDIR) return std::unexpected(HoldFailure{Kind::missing, err});
  if (err != ENOSYS) return std::unexpected(HoldFailure{Kind::system, err});
  auto chain = open_folder_chain(root, std::span(parts.data(), parts.size() - 1), false);
  if (chain) return std::move(*chain);
  switch (chain.error().kind) {
    case FolderChainFailure::Kind::link:
      return std::unexpected(HoldFailure{Kind::link, chain.error().error});
    case FolderChainFailure::Kind::file:
      return std::unexpected(HoldFailure{Kind::missing, chain.error().error});
    case FolderChainFailure::Kind::system:
      break;
  }
  const int chain_err = chain.error().error;
  return std::unexpected(HoldFailure{chain_err == ENOENT ? Kind::missing : Kind::system, chain_err});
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

}  // namespace

std::expected<FileFacts, int> file_facts_at(int dir, const char* name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_MNT_ID, &stx) != 0) {
    return std::unexpected(errno);
  }
  FileFacts facts;
  facts.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  facts.inode = static_cast<ino_t>(stx.stx_ino);
  if (stx.stx_mask & STATX_MNT_ID) facts.mount_id = stx.stx_mnt_id;
  facts.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  facts.mode = stx.stx_mode;
  facts.links = stx.stx_nlink;
  return facts;
}

bool same_mount(const FileFacts& a, const FileFacts& b) {
  if (a.mount_id && b.mount_id) return *a.mount_id == *b.mount_id;
  return a.device == b.device;
}

std::expected<HeldFolder, HoldFailure> hold_folder(std::string_view path) {
  using Kind = HoldFailure::Kind;
  if (path.empty() || path.front() != '/') return std::unexpected(HoldFailure{Kind::not_absolute, EINVAL});
  std::vector<std::string> parts;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part == "." || part == "..") return std::unexpected(HoldFailure{Kind::not_absolute, EINVAL});
    if (!part.empty()) parts.emplace_back(part);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (parts.empty()) return std::unexpected(HoldFailure{Kind::mount_point, EBUSY});
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(HoldFailure{Kind::system, errno});
  auto parent = open_parent(root.get(), parts);
  if (!parent) return std::unexpected(parent.error());
  return hold_in(std::move(*parent), parts.back());
}

std::expected<HeldFolder, HoldFailure> hold_child_folder(const HeldFolder& dir, const std::string& name,
                                                         const FileFacts& expected) {
  UniqueFd parent = dir.folder.dup();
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
  const Walk walk(folder);
  bool kept = false;
  std::string base(shown);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  remove_inside(walk, folder, "", base, out, kept);
  return out;
}

void make_tree_writable(int folder) {
  const Walk walk(folder);
  writable_inside(walk, folder, "");
}

std::expected<void, int> rename_entry(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> remove_empty_folder(int dir, const std::string& name, const FileFacts& expected) {
  auto facts = file_facts_at(dir, name.c_str());
  if (!facts) return std::unexpected(facts.error());
  if (facts->device != expected.device || facts->inode != expected.inode) return std::unexpected(ESTALE);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vornw::platform
