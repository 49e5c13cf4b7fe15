#pragma once
// Opening files and folders without following a symbolic link: an owned
// descriptor, a regular file by path, one folder below another and a chain of
// folders below a root, each refusing a link in its place.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace vornw::platform {

// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now; 0, or the close's own errno (a delayed write error).
  int close_checked();
  // A second descriptor of the same open file; empty when dup fails (errno kept).
  UniqueFd dup() const;

 private:
  int fd_ = -1;
};

// Why a regular file could not be opened: the open's or fstat's errno, or 0
// when the path names something else (a folder, a FIFO, a device, a socket).
struct RegularFileFailure {
  int error = 0;
  bool folder = false;  // what stands there is a folder
  bool not_regular() const { return error == 0; }
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_CREAT, …; O_NOFOLLOW,
// O_CLOEXEC, O_NONBLOCK and O_NOCTTY are added) and `mode` for a new file.
// A link in the path's last component is refused (ELOOP), nothing waits on a
// FIFO or device, and only a regular file is kept; `info`, when given,
// receives its status.
std::expected<UniqueFd, RegularFileFailure> open_regular_file(const std::filesystem::path& path, int flags,
                                                              unsigned mode = 0, struct stat* info = nullptr);

// Opens the folder `name` below the folder `dir` (AT_FDCWD: `name` is a path)
// for reading, a link in its place refused. Error: the errno (ENOTDIR, or
// ELOOP, for a link or something not a folder).
std::expected<UniqueFd, int> open_folder_at(int dir, const char* name);

// Why a chain of folders could not be opened.
struct FolderChainFailure {
  enum class Kind {
    link,    // a component is a symbolic link: the chain would lead elsewhere
    file,    // a component is a file or another non-folder, not a link
    system,  // the system refused (the errno says why)
  };
  Kind kind;
  int error = 0;  // the errno of the failed step
};

// Opens each folder of `parts` below the folder `root` in turn, creating a
// missing one (mode 0755) when `create` is set, and never following a link;
// the last one comes back open.
std::expected<UniqueFd, FolderChainFailure> open_folder_chain(int root, std::span<const std::string> parts,
                                                              bool create);

}  // namespace vornw::platform
