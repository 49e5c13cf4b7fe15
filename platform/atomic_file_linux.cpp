#include "platform/atomic_file.h"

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

#include "platform/append_file.h"

namespace vornw::platform {
namespace fs = std::filesystem;
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the close's own error (a delayed write error).
  int close_checked() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Temporary files are named "." + target + ".tmp-" + writer's pid + "-" + ...
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

std::string temp_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return temp_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(ticks % 1000000007);
}

// Removes the temporary files of `target` that writers which no longer run
// left behind (a writer killed between creating and renaming its file).
void remove_stale_temps(const fs::path& dir, const fs::path& target) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const std::string prefix = temp_prefix(target);
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      digits = digits && c >= '0' && c <= '9';
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == self) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still run
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  // No link is followed and nothing waits on a FIFO or a device: only a
  // regular file is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(sys_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(sys_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFileText));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, ReplaceFailure> write_file_atomic_steps(const fs::path& path, std::string_view bytes,
                                                             unsigned new_file_mode) {
  auto failed = [](ReplaceStep step, int err) {
    return std::unexpected<ReplaceFailure>(ReplaceFailure{step, sys_error_text(err)});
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
      return std::unexpected<ReplaceFailure>(ReplaceFailure{ReplaceStep::write, std::string(kNotRegularFileText)});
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
  Fd fd(raw);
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
  if (auto written = append_bytes(fd.get(), bytes); !written) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected<ReplaceFailure>(ReplaceFailure{ReplaceStep::write, std::move(written.error())});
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
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned new_file_mode) {
  auto written = write_file_atomic_steps(path, bytes, new_file_mode);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

}  // namespace vornw::platform
