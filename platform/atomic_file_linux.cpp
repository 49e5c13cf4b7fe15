#include "platform/atomic_file.h"
#include "platform/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "platform/append_file.h"
#include "platform/no_follow.h"

namespace vornw::platform {
namespace fs = std::filesystem;
namespace {

// Temporary files are named "." + target + ".tmp-" + writer's pid + "-" + ...
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

std::string temp_name(const fs::path& target) { return temp_prefix(target) + temporary_writer_tag(); }

// Removes the temporary files of `target` that writers which no longer run
// left behind (a writer killed between creating and renaming its file).
void remove_stale_temps(const fs::path& dir, const fs::path& target) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const std::string prefix = temp_prefix(target);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    if (!temporary_writer_gone(name.substr(prefix.size()), false)) continue;  // its writer may still run
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

std::expected<std::string, ReadFailure> read_file_telling(const fs::path& path) {
  auto failed = [](int err) {
    const ReadFailureKind kind = err == ENOENT ? ReadFailureKind::missing : ReadFailureKind::unreadable;
    return std::unexpected<ReadFailure>(ReadFailure{kind, sys_error_text(err), err});
  };
  // No link is followed and nothing waits on a FIFO or a device: only a
  // regular file is read.
  struct stat st {};
  auto fd = open_regular_file(path, O_RDONLY, 0, &st);
  if (!fd) {
    if (fd.error().folder) return failed(EISDIR);
    if (fd.error().not_regular()) {
      return std::unexpected<ReadFailure>(
          ReadFailure{ReadFailureKind::unreadable, std::string(kNotRegularFileText), EINVAL});
    }
    return failed(fd.error().error);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  auto read = read_file_telling(path);
  if (!read) return fail(std::move(read.error().text));
  return std::move(*read);
}

namespace {

std::expected<void, ReplaceFailure> replace_whole(const fs::path& path, std::span<const std::string_view> pieces,
                                                  unsigned new_file_mode) {
  auto failed = [](ReplaceStep step, int err) {
    return std::unexpected<ReplaceFailure>(ReplaceFailure{step, sys_error_text(err), err});
  };
  const fs::path& target = path;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // Refuse what may not be replaced before anything is written: a link (its
  // target could be any file), anything but a regular file, and a read-only
  // file (no write bit), also for root, whom the permission checks let pass.
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return failed(ReplaceStep::write, errno);
  if (exists) {
    if (S_ISLNK(st.st_mode)) return failed(ReplaceStep::write, ELOOP);
    if (S_ISDIR(st.st_mode)) return failed(ReplaceStep::replace, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected<ReplaceFailure>(
          ReplaceFailure{ReplaceStep::write, std::string(kNotRegularFileText), EINVAL});
    }
    if ((st.st_mode & 0222) == 0) return failed(ReplaceStep::write, EACCES);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return failed(ReplaceStep::write, errno);
    }
  }
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return failed(ReplaceStep::write, errno);
  }
  remove_stale_temps(dir, target);

  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / temp_name(target);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) return failed(ReplaceStep::write, errno);
  }
  if (raw < 0) return failed(ReplaceStep::write, EEXIST);
  UniqueFd fd(raw);
  auto abandon = [&](int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return failed(ReplaceStep::write, err);
  };

  // A replaced file keeps its permissions (and owner, where allowed); a new
  // one gets the mode asked for, whatever the umask.
  if (::fchmod(fd.get(), exists ? (st.st_mode & 07777) : (new_file_mode & 07777)) != 0) return abandon(errno);
  if (exists && ::geteuid() == 0 && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    // Not fatal: the content matters more than the owner.
  }
  for (const std::string_view bytes : pieces) {
    errno = 0;
    if (auto written = append_bytes(fd.get(), bytes); !written) {
      const int err = errno != 0 ? errno : EIO;
      fd.reset();
      ::unlink(temp.c_str());
      return std::unexpected<ReplaceFailure>(ReplaceFailure{ReplaceStep::write, std::move(written.error()), err});
    }
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (const int err = fd.close_checked(); err != 0) {
    ::unlink(temp.c_str());
    return failed(ReplaceStep::write, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(ReplaceStep::replace, err);
  }
  // Make the rename itself durable.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::expected<void, ReplaceFailure> write_file_atomic_steps(const fs::path& path, std::string_view bytes,
                                                             unsigned new_file_mode) {
  return replace_whole(path, std::span<const std::string_view>(&bytes, 1), new_file_mode);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned new_file_mode) {
  auto written = write_file_atomic_steps(path, bytes, new_file_mode);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

Status write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, unsigned new_file_mode) {
  auto written = replace_whole(path, pieces, new_file_mode);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

}  // namespace vornw::platform
