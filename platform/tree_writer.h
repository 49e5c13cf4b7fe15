#pragma once
// Writing files into a folder tree that others may write too (a game's
// install folder): no write reaches a place through a symbolic link, each
// file is written under a temporary name and takes its own name only when
// its writer puts it in place, and the temporary files that a writer killed
// midway left behind are removed when the folder is next written.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/no_follow.h"

namespace vornw::platform {

// A file written under a temporary name in its folder. Dropped before it is
// put in place, the temporary file goes.
class PendingFile {
 public:
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  ~PendingFile();

  // Writes all the bytes. Error: the errno.
  std::expected<void, int> write(const void* data, std::size_t size);
  // Adds the execute bits of `mode` (owner, group, other) to the file's 0644.
  void add_execute_bits(unsigned mode);
  // Closes the written file (errors ignored); it waits under its temporary name.
  void close();
  // Renames the file to its own name, replacing what stands there. Error: the
  // errno; the temporary file stays until dropped.
  std::expected<void, int> place();
  // Removes the temporary file unless it was put in place.
  void discard();

  bool placed() const { return done_; }
  // The temporary file's name in its folder.
  const std::string& temp_name() const { return temp_name_; }

 private:
  friend class TreeWriter;
  PendingFile(UniqueFd folder, UniqueFd file, std::string temp_name, std::string final_name);

  UniqueFd folder_, file_;
  std::string temp_name_, final_name_;
  bool done_ = false;  // placed or removed
};

// Where a write into the tree failed.
struct TreeFailure {
  enum class Step { folder, file };
  Step step;
  FolderChainFailure::Kind kind;  // for `folder`; `system` for `file`
  int error = 0;
};

// A folder tree rooted at one folder, written through descriptors.
class TreeWriter {
 public:
  // Opens the root (a link to the root itself is followed: the root is the
  // caller's choice). Error: the errno.
  static std::expected<TreeWriter, int> open(const std::filesystem::path& root);

  // Creates the folders of `parts` below the root that are missing.
  std::expected<void, TreeFailure> make_folders(std::span<const std::string> parts);
  // Opens the folder of `parts` below the root, making what is missing; the
  // first time a folder is opened, the temporary files there of writers no
  // longer running are removed. Consecutive opens of one folder share its
  // handle.
  std::expected<UniqueFd, TreeFailure> open_folder(std::span<const std::string> parts);
  // Starts the file `name` in the open folder under a temporary name, new and
  // mode 0644.
  static std::expected<PendingFile, TreeFailure> create_file(UniqueFd folder, const std::string& name);

 private:
  explicit TreeWriter(UniqueFd root) : root_(std::move(root)) {}

  UniqueFd root_;
  UniqueFd last_folder_;
  std::string last_folder_key_;
  std::set<std::string> swept_;  // folders already cleared of an earlier run's temporary files
};

// The temporary name of a file of the tree writer: ".<name>.vornw-<pid>-<n>.part".
std::string tree_temp_name(std::string_view final_name);

}  // namespace vornw::platform
