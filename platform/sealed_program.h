#pragma once
// A program held by one read-only descriptor of a private copy, so that what
// is checked is what runs: the source is copied into a folder only its owner
// (the caller's user) can enter, as a file that has no name, and every check
// and the start go through the same descriptor. Nobody else can open, write
// or swap the copy between the check and the start.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::platform {

Result<std::string> sha256_hex_of(int fd);

// Creates the folder mode 0700 when missing and checks that it is one: no
// link, owned by the caller and closed to everyone else. Errors: the system's
// error text, "not a private folder: {}".
Status ensure_private_dir(const std::filesystem::path& dir);

class SealedProgram {
 public:
  // Copies `source` (a regular file, never through a link) into `private_dir`
  // and keeps the copy open read-only. The folder is created mode 0700 when
  // missing and must belong to the caller and be closed to everyone else.
  // Errors: the system's error text; "not a private folder: {}" for a folder
  // that others can enter or that belongs to another user.
  static Result<SealedProgram> copy_of(const std::filesystem::path& source, const std::filesystem::path& private_dir);
  // Like copy_of, but the copy carries the file name `name` in `private_dir`
  // until drop_name() (or the end of the object), so that a program started
  // from it shows that image name, in that folder, in the process list (its
  // descriptor keeps working once the name is gone). A name of that kind
  // left there before is replaced. Errors as copy_of; sys_error_text(EINVAL)
  // for a name that is no plain file name.
  static Result<SealedProgram> named_copy_of(const std::filesystem::path& source,
                                             const std::filesystem::path& private_dir, std::string_view name);
  // Like named_copy_of, from the open regular file `source` (read from its
  // start); every other entry of `private_dir` (a copy a killed start left)
  // goes first.
  static Result<SealedProgram> named_copy_of_fd(int source, const std::filesystem::path& private_dir,
                                                std::string_view name);

  SealedProgram(SealedProgram&& other) noexcept;
  SealedProgram& operator=(SealedProgram&& other) noexcept;
  SealedProgram(const SealedProgram&) = delete;
  SealedProgram& operator=(const SealedProgram&) = delete;
  ~SealedProgram();

  // The descriptor (close-on-exec): start it with ProcessOptions::program_fd.
  int fd() const { return fd_; }
  // The copy's length in bytes.
  std::uint64_t size() const { return size_; }
  // A path that opens this same copy from our children ("/proc/<pid>/fd/<n>"),
  // for a checking program that takes a file name.
  std::filesystem::path path_for_children() const;
  // The copy's SHA-256 as 64 lower-case hexadecimal digits, read from the
  // descriptor in 1 MiB pieces. Error: the system's error text.
  Result<std::string> sha256_hex() const { return sha256_hex_of(fd_); }
  // Removes the copy's name (named_copy_of), when it is still this copy's;
  // the descriptor stays usable.
  void drop_name();

 private:
  SealedProgram(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  static Result<SealedProgram> named_copy(int source, const std::filesystem::path& private_dir,
                                          std::string_view name, bool clear_others);
  void close_all();
  int fd_ = -1;
  std::uint64_t size_ = 0;
  // named_copy_of only: the private folder and the copy's name in it.
  int dir_fd_ = -1;
  std::string name_;
};

// The SHA-256 of an open file's bytes as 64 lower-case hexadecimal digits,
// read from its start in 1 MiB pieces whatever its position. Error: the
// system's error text.
Result<std::string> sha256_hex_of(int fd);

}  // namespace vornw::platform
