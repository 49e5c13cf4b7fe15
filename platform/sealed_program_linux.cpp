/*
 * Copies a program file into a folder that only the caller can enter and keeps one read-only
 * descriptor to the copy. Both ways of copying check the folder, fill a new file through a
 * writable descriptor, reopen it read-only through /proc/self/fd and pass that descriptor to a
 * SealedProgram, which owns it. One way uses a file without a lasting name, the other leaves a
 * chosen name in the folder until it is dropped. Hashing reads through the descriptor, so it
 * covers the copy and not the source.
 */
#include "platform/sealed_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "platform/atomic_file.h"
#include "platform/guid.h"
#include "platform/no_follow.h"

namespace vornw::platform {
namespace fs = std::filesystem;
namespace {

// One MiB, the buffer size for copying and hashing. Copies inside the kernel ask for 64 times as
// much per call.
constexpr std::size_t kChunk = 1u << 20;
// Only the owner may read and run the copy; nobody may write it.
constexpr mode_t kCopyMode = 0500;


std::string errno_text() { return sys_error_text(errno); }

// Copies from the current position of both descriptors to the end of the source. The buffer loop
// can take over because it is reached only when nothing has been copied, so both positions are
// still where they began.
Status copy_bytes(int from, int to) {
  // In the kernel where it can (a clone of the extents on file systems that
  // share them); else through a buffer.
  for (bool first = true;; first = false) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kChunk * 64, 0);
    if (n > 0) continue;
    if (n == 0) {
      if (!first) return {};
      break;  // nothing copied: some files (of /proc, say) report no length
    }
    if (errno == EINTR) continue;
    // These errors mean that the kernel cannot copy between this pair of files, and they lead to
    // the buffer only on the first call. Later, part of the data is already written and the error
    // is returned.
    if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
      return fail(errno_text());
    }
    break;
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) return {};
    // A write may take fewer bytes than asked: if 600 of 1000 are taken, the next round sends the
    // remaining 400 from offset 600.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text());
      }
      done += w;
    }
  }
}

// The folder, created when missing, open without following a link, and
// entered by nobody but its owner, the caller.
Result<int> open_private_dir(const fs::path& dir) {
  // An existing entry of any kind passes here; the open that follows decides whether it is a
  // folder. Owner and mode are then read from the open descriptor, so they describe the folder
  // that will be used even if the path changes meanwhile.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  auto fd = open_folder_at(AT_FDCWD, dir.c_str());
  if (!fd) return fail(sys_error_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_text());
  // Any permission bit for group or others is enough to refuse: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("not a private folder: {}", dir.string()));
  return fd->release();
}

// Removes every file (not folder) of the open folder.
void remove_files_in(int dir) {
  // Opens the folder a second time because fdopendir takes over its descriptor and closedir closes
  // it. The caller's own descriptor must stay open.
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* stream = ::fdopendir(listing.release());
  if (!stream) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
  auto fd = open_private_dir(dir);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

// Reopens the written copy read-only: a program open for writing cannot be
// run, and nobody but us ever held a writable descriptor.
static Result<UniqueFd> reopen_read_only(const UniqueFd& writer, std::uint64_t& size) {
  // Going through /proc reaches the same file whether or not it has a name, and gives a new open
  // file with its own position at the start. The writer must still be open at this point.
  const std::string self = fmt::format("/proc/self/fd/{}", writer.get());
  UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return fail(errno_text());
  struct stat copy {};
  if (::fstat(reader.get(), &copy) != 0) return fail(errno_text());
  size = static_cast<std::uint64_t>(copy.st_size);
  return reader;
}

// The name is used relative to the private folder, so "..", or one with a slash, could lead out of
// it. A zero byte would cut the name short when it is passed to the system as a C string.
static bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<SealedProgram> SealedProgram::named_copy_of(const fs::path& source, const fs::path& private_dir,
                                                   std::string_view name) {
  if (!plain_file_name(name)) return fail(sys_error_text(EINVAL));
  auto src = open_regular_file(source, O_RDONLY);
  if (!src) {
    if (src.error().not_regular()) return fail(std::string(kNotRegularFileText));
    return fail(sys_error_text(src.error().error));
  }
  // The source descriptor belongs to src and stays open until the copy is finished. Other entries
  // of the folder are left alone.
  return named_copy(src->get(), private_dir, name, false);
}

Result<SealedProgram> SealedProgram::named_copy_of_fd(int source, const fs::path& private_dir, std::string_view name) {
  if (!plain_file_name(name)) return fail(sys_error_text(EINVAL));
  return named_copy(source, private_dir, name, true);
}

Result<SealedProgram> SealedProgram::named_copy(int source, const fs::path& private_dir, std::string_view name,
                                                bool clear_others) {
  struct stat info {};
  if (::fstat(source, &info) != 0) return fail(errno_text());
  // Checked before the folder is touched, so an unsuitable source does not cost the copies already
  // there.
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFileText));
  // A source nobody may run gives a copy nobody may run either.
  const mode_t mode = (info.st_mode & 0111) != 0 ? kCopyMode : (kCopyMode & ~0111);
  auto dir_fd = open_private_dir(private_dir);
  if (!dir_fd) return fail(dir_fd.error());
  UniqueFd dir(*dir_fd);
  const std::string file(name);
  if (clear_others) remove_files_in(dir.get());
  // A copy an earlier start left under the name goes first; whatever runs
  // from it keeps its own descriptor.
  UniqueFd writer;
  // Another start may create the same name between the removal and the exclusive open. That shows
  // as EEXIST and is tried again, three times in all.
  for (int attempt = 0; attempt < 3 && !writer; ++attempt) {
    if (::unlinkat(dir.get(), file.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text());
    // The mode governs later opens and not this one, so the descriptor is writable although the
    // file is created as 0500, or 0400 for a source without execute bits.
    writer.reset(::openat(dir.get(), file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!writer && errno != EEXIST) return fail(errno_text());
  }
  if (!writer) return fail(sys_error_text(EEXIST));
  auto drop = [&] { ::unlinkat(dir.get(), file.c_str(), 0); };
  // A fresh open starts at offset 0 and leaves the caller's position in the source unmoved.
  UniqueFd from(::open(fmt::format("/proc/self/fd/{}", source).c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) {
    drop();
    return fail(errno_text());
  }
  if (auto copied = copy_bytes(from.get(), writer.get()); !copied) {
    drop();
    return fail(copied.error());
  }
  std::uint64_t size = 0;
  auto reader = reopen_read_only(writer, size);
  if (!reader) {
    drop();
    return fail(reader.error());
  }
  // From here the object owns the reader, the folder descriptor and the name. The writer closes
  // when this function returns, which must happen before the program can be run.
  SealedProgram sealed(reader->release(), size);
  sealed.dir_fd_ = dir.release();
  sealed.name_ = file;
  return sealed;
}

// A later start may have put its own copy under the same name, so device and inode are compared
// with the held descriptor before unlinking. The name is forgotten either way, which makes a
// second call do nothing.
void SealedProgram::drop_name() {
  if (dir_fd_ < 0 || name_.empty()) return;
  struct stat named {}, held {};
  if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd_, &held) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  name_.clear();
}

void SealedProgram::close_all() {
  // Must come first, since comparing and removing the name needs both descriptors open.
  drop_name();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (fd_ >= 0) ::close(fd_);
  dir_fd_ = -1;
  fd_ = -1;
}

Result<SealedProgram> SealedProgram::copy_of(const fs::path& source, const fs::path& private_dir) {
  auto src = open_regular_file(source, O_RDONLY);
  if (!src) {
    if (src.error().not_regular()) return fail(std::string(kNotRegularFileText));
    return fail(sys_error_text(src.error().error));
  }
  auto dir_fd = open_private_dir(private_dir);
  if (!dir_fd) return fail(dir_fd.error());
  UniqueFd dir(*dir_fd);

  // A file without a name where the file system has them; else a named one,
  // removed once it is open.
  std::string name;
  // If the unnamed open fails for whatever reason, a named file with a new GUID is tried instead,
  // and the error of that second attempt is the one reported.
  UniqueFd writer(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kCopyMode));
  if (!writer) {
    auto guid = new_guid();
    if (!guid) return fail(sys_error_text(guid.error()));
    name = "sealed-" + guid_to_string(*guid);
    writer.reset(::openat(dir.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, kCopyMode));
    if (!writer) return fail(errno_text());
  }
  auto unlink_name = [&] {
    if (!name.empty()) ::unlinkat(dir.get(), name.c_str(), 0);
  };
  if (auto copied = copy_bytes(src->get(), writer.get()); !copied) {
    unlink_name();
    return fail(copied.error());
  }
  // The writable descriptor is closed before the start: a program open for
  // writing cannot be run, and nobody but us ever held one.
  const std::string self = fmt::format("/proc/self/fd/{}", writer.get());
  UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  // Saved before the name is removed, because unlinkat may overwrite errno.
  const int open_err = errno;
  unlink_name();
  if (!reader) return fail(sys_error_text(open_err));
  struct stat copy {};
  if (::fstat(reader.get(), &copy) != 0) return fail(errno_text());
  // The folder descriptor stays -1 and the name empty, so drop_name has nothing to do for such a
  // copy.
  return SealedProgram(reader.release(), static_cast<std::uint64_t>(copy.st_size));
}

// The moved-from object keeps -1 and an empty name, so its destructor neither closes the
// descriptors nor removes the name now held here.
SealedProgram::SealedProgram(SealedProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::exchange(other.name_, {})) {}

SealedProgram& SealedProgram::operator=(SealedProgram&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptors it is about to
  // take.
  if (this != &other) {
    close_all();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

SealedProgram::~SealedProgram() { close_all(); }

// Uses this process's number because "self" would mean the child once the child opens the path. It
// works only while this process lives and the object holds the descriptor.
fs::path SealedProgram::path_for_children() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

Result<std::string> sha256_hex_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  std::vector<char> buffer(kChunk);
  for (off_t at = 0;;) {
    // Reads at an explicit offset, so the descriptor's position is neither used nor moved. A file
    // of 2.5 MiB is typically read at 0, 1048576 and 2097152, and then a read of 0 bytes ends the
    // loop.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // The array has room for the longest digest, but only the reported length is used: 32 bytes,
  // giving 64 digits.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace vornw::platform
