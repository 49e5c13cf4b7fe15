/*
 * Reads whole files and replaces them so that a reader of the target finds either the old content
 * or the new, not a mix. A write resolves the target, checks that it may be changed, fills a
 * temporary file in the same folder, flushes it and renames it over the target. The order matters:
 * the data is flushed before the rename makes it visible, and a failure after the temporary file
 * is created unlinks it. write_file_atomic runs the same steps and keeps only the error text.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

namespace vornw {
namespace fs = std::filesystem;
namespace {

// Owns one descriptor and closes it on scope exit. A value of -1 means nothing is owned, so the
// destructor does nothing after reset() or close_checked().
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes: with 10 left and n = 4, the last 6 go round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The pid separates processes and the counter separates calls within one process. For "a.json" in
// process 42 the first name starts with ".a.json.tmp-42-0-".
std::string temp_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks % 1000000007);
}

// A link is followed, so that the link stays and its target is replaced.
fs::path resolve_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sys_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(sys_error_text(EISDIR));
  std::string out;
  // The size is only a hint for the allocation. If fstat failed, st is still zeroed and nothing is
  // reserved; the loop reads to the end in either case.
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

std::expected<void, ReplaceFailure> write_file_atomic_steps(const fs::path& path, std::string_view bytes) {
  auto failed = [](ReplaceStep step, int err) {
    return std::unexpected<ReplaceFailure>(ReplaceFailure{step, sys_error_text(err)});
  };
  const fs::path target = resolve_target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // Refuse an unwritable target before anything is written: a rename would
  // otherwise replace a file that may not be changed.
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // ENOENT just means that a new file will be made; another error leaves the target's state
  // unknown.
  if (!exists && errno != ENOENT) return failed(ReplaceStep::write, errno);
  if (exists) {
    if (S_ISDIR(st.st_mode)) return failed(ReplaceStep::replace, EISDIR);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return failed(ReplaceStep::write, errno);
    }
  }
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return failed(ReplaceStep::write, errno);
  }

  fs::path temp;
  int raw = -1;
  // O_EXCL refuses a name that is already taken, so EEXIST draws a fresh name, up to 16 times.
  // Other errors end the call at once.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / temp_name(target);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return failed(ReplaceStep::write, errno);
  }
  if (raw < 0) return failed(ReplaceStep::write, EEXIST);
  Fd fd(raw);
  auto abandon = [&](int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return failed(ReplaceStep::write, err);
  };

  if (exists) {
    // Keep the replaced file's permissions (and owner, where allowed).
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return abandon(errno);
    if (::geteuid() == 0 && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Not fatal: the content matters more than the owner.
    }
  }
  if (!write_all(fd.get(), bytes)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (const int err = fd.close_checked(); err != 0) {
    ::unlink(temp.c_str());
    return failed(ReplaceStep::write, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(ReplaceStep::replace, err);
  }
  // Make the rename itself durable.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The target already has its new content here, so a failure to open or flush the folder is not
  // reported.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto written = write_file_atomic_steps(path, bytes);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

}  // namespace vornw
