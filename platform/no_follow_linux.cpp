/*
 * Works on what was opened instead of checking a path and opening it later: the tests run on the
 * descriptor, and a chain is walked folder by folder, each opened relative to the one above.
 * Results are held in a UniqueFd, so an early return closes what was opened so far.
 */
#include "platform/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vornw::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Emptied before the close, so the number is not closed a second time even when close reports an
// error.
int UniqueFd::close_checked() {
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

UniqueFd UniqueFd::dup() const { return UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }

std::expected<UniqueFd, RegularFileFailure> open_regular_file(const std::filesystem::path& path, int flags,
                                                              unsigned mode, struct stat* info) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode)));
  if (!fd) return std::unexpected(RegularFileFailure{errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(RegularFileFailure{errno});
  // Judged from the open file, so replacing the path meanwhile changes nothing.
  if (!S_ISREG(st.st_mode)) return std::unexpected(RegularFileFailure{0, S_ISDIR(st.st_mode)});
  if (info) *info = st;
  return fd;
}

std::expected<UniqueFd, int> open_folder_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, FolderChainFailure> open_folder_chain(int root, std::span<const std::string> parts,
                                                              bool create) {
  using Kind = FolderChainFailure::Kind;
  // A copy, so the caller keeps root; with no parts this copy is the result.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(FolderChainFailure{Kind::system, errno});
  for (const auto& part : parts) {
    const char* name = part.c_str();
    auto next = open_folder_at(current.get(), name);
    if (!next && next.error() == ENOENT && create) {
      // EEXIST means that someone else made it first; the second open still refuses a link or file
      // there.
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
        return std::unexpected(FolderChainFailure{Kind::system, errno});
      }
      next = open_folder_at(current.get(), name);
    }
    if (!next) {
      const int err = next.error();
      if (err == ELOOP || err == ENOTDIR) {
        // A link leads elsewhere; a file of that name is another kind of conflict.
        struct stat st {};
        const bool file = ::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
        return std::unexpected(FolderChainFailure{file ? Kind::file : Kind::link, err});
      }
      return std::unexpected(FolderChainFailure{Kind::system, err});
    }
    // Closes the folder above, which is needed only until this one is open.
    current = std::move(*next);
  }
  return current;
}

}  // namespace vornw::platform
