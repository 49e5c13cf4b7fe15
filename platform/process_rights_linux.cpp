#include "platform/process_rights.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/tree_remover.h"

namespace vornw::platform {
namespace fs = std::filesystem;
namespace {

// Who other than root can change a folder's entries: its owner, and, unless
// the folder is sticky (each entry then only its owner's), the members of a
// group that may write and everyone that may.
struct Writers {
  std::set<uid_t> accounts;
  bool everyone = false;
  bool many() const { return everyone || accounts.size() > 1; }
  bool none() const { return !everyone && accounts.empty(); }
};

// The accounts other than root in the group: named members and those whose
// primary group it is.
std::set<uid_t> group_accounts(gid_t gid) {
  static std::mutex database;
  std::lock_guard lock(database);
  std::set<uid_t> out;
  std::vector<char> buffer(1 << 16);
  group grp {};
  group* found = nullptr;
  if (::getgrgid_r(gid, &grp, buffer.data(), buffer.size(), &found) == 0 && found) {
    std::vector<std::string> names;
    for (char** member = found->gr_mem; member && *member; ++member) names.emplace_back(*member);
    for (const auto& name : names) {
      passwd pw {};
      passwd* who = nullptr;
      std::vector<char> pw_buffer(1 << 14);
      if (::getpwnam_r(name.c_str(), &pw, pw_buffer.data(), pw_buffer.size(), &who) == 0 && who && who->pw_uid != 0)
        out.insert(who->pw_uid);
    }
  }
  ::setpwent();
  passwd pw {};
  passwd* who = nullptr;
  std::vector<char> pw_buffer(1 << 14);
  while (::getpwent_r(&pw, pw_buffer.data(), pw_buffer.size(), &who) == 0 && who) {
    if (who->pw_gid == gid && who->pw_uid != 0) out.insert(who->pw_uid);
  }
  ::endpwent();
  return out;
}

Writers writers_of(const struct stat& st) {
  Writers w;
  if (st.st_uid != 0) w.accounts.insert(st.st_uid);
  if ((st.st_mode & S_ISVTX) != 0) return w;
  if ((st.st_mode & S_IWOTH) != 0) w.everyone = true;
  if ((st.st_mode & S_IWGRP) != 0) {
    for (uid_t uid : group_accounts(st.st_gid)) w.accounts.insert(uid);
  }
  return w;
}

std::string open_failure(const fs::path& folder, const std::string& reason) {
  return fmt::format("打开游戏目录失败 {}: {}", folder.string(), reason);
}

}  // namespace

Result<ProgramFolder> hold_program_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = folder.is_absolute() ? folder : fs::current_path(ec) / folder;
  absolute = absolute.lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  absolute = text;
  // The folders above may lie behind a link that no one but root can change
  // ("/home -> var/home" on image-based systems): the walk takes them where
  // they lead. Any other link, and the folder itself as a link, still refuse.
  fs::path walk = absolute;
  if (absolute.has_parent_path() && absolute != absolute.root_path()) {
    if (auto parent = link_free_path(absolute.parent_path().string())) walk = fs::path(*parent) / absolute.filename();
  }

  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(open_failure(absolute, sys_error_text(errno)));
  struct Level {
    fs::path path;
    struct stat st;
  };
  std::vector<Level> levels;
  fs::path walked = "/";
  auto record = [&]() -> Status {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return fail(open_failure(absolute, sys_error_text(errno)));
    levels.push_back({walked, st});
    return {};
  };
  if (auto ok = record(); !ok) return fail(ok.error());
  for (const auto& part : walk.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= name;
    auto next = open_folder_at(current.get(), name.c_str());
    if (!next) {
      struct stat st {};
      if ((next.error() == ELOOP || next.error() == ENOTDIR) &&
          ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(open_failure(absolute, walked.string() + " 是符号链接"));
      }
      return fail(open_failure(absolute, sys_error_text(next.error())));
    }
    current = std::move(*next);
    if (auto ok = record(); !ok) return fail(ok.error());
  }

  ProgramFolder held;
  held.path = absolute;
  // Any folder up to / that several accounts can write refuses; the nearest
  // one that an account other than root can write gives the account.
  std::optional<uid_t> nearest;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const Writers writers = writers_of(it->st);
    if (writers.none()) continue;
    if (writers.many()) {
      return fail(fmt::format("目录 {} 可由多个账户写入，拒绝以该目录的权限启动程序。", it->path.string()));
    }
    if (!nearest) {
      nearest = *writers.accounts.begin();
      held.account_folder = it->path;
    }
  }
  if (nearest) {
    auto account = account_of_uid(*nearest);
    if (!account) {
      return fail(fmt::format("目录 {} 的所有者无法确定: {}", held.account_folder.string(), account.error()));
    }
    held.account = std::move(*account);
  }
  held.fd = std::move(current);
  return held;
}

std::size_t give_tree_to(int folder, uid_t uid, gid_t gid) {
  constexpr std::size_t kMaxDepth = 256;
  struct stat root {};
  if (::fstat(folder, &root) != 0) return 0;
  std::size_t given = 0;
  auto give = [&](int fd, const struct stat& st) {
    if (st.st_uid != 0 || st.st_dev != root.st_dev) return;
    if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) return;
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0) ++given;
  };
  give(folder, root);
  // Each folder of the walk is held open: an entry renamed or swapped for a
  // link meanwhile is seen as what the held folder has now.
  std::vector<UniqueFd> stack;
  stack.emplace_back(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  std::vector<UniqueFd> pending;
  while (!stack.empty()) {
    UniqueFd dir = std::move(stack.back());
    stack.pop_back();
    if (!dir) continue;
    UniqueFd listing(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) continue;
    DIR* stream = ::fdopendir(listing.release());
    if (!stream) continue;
    while (dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      UniqueFd item(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!item) continue;
      struct stat st {};
      if (::fstat(item.get(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_dev != root.st_dev) continue;
      give(item.get(), st);
      if (S_ISDIR(st.st_mode) && stack.size() < kMaxDepth) {
        stack.emplace_back(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
    }
    ::closedir(stream);
  }
  return given;
}

Status write_file_in(int folder, const std::string& name, std::string_view bytes, unsigned mode,
                     const Account* owner) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail(sys_error_text(EINVAL));
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<std::uint64_t>(::getpid());
  const std::string temp = fmt::format(".{}.{:016x}.tmp", name, random);
  UniqueFd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(sys_error_text(errno));
  auto drop = [&](int err) {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(sys_error_text(err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // A disk without Unix owners refuses the owner; the file is written anyway.
  if (owner) (void)::fchown(file.get(), owner->uid, owner->gid);
  if (::fchmod(file.get(), static_cast<mode_t>(mode & 0777)) != 0) return drop(errno);
  if (::fsync(file.get()) != 0) return drop(errno);
  if (const int err = file.close_checked(); err != 0) return drop(err);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return drop(errno);
  return {};
}

}  // namespace vornw::platform
