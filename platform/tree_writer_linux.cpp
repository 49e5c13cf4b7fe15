/*
 * Writes files below a root folder so that a file's own name changes hands in one rename, once its
 * writer asks for it. open_folder turns a list of parts into a descriptor, create_file starts a
 * temporary file there, and the returned PendingFile is written, closed and then renamed by
 * place() or unlinked by discard(). After the folder is opened, these steps go by its descriptor,
 * not its path. The pid in a temporary name lets a later run recognise leftovers.
 */
#include "platform/tree_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/process_list.h"

namespace vornw::platform {
namespace fs = std::filesystem;

namespace {

// Atomic, so that threads of one process cannot draw the same number and with it the same
// temporary name.
std::atomic<std::uint64_t> temp_counter{0};

// The pid in one of tree_temp_name's names, if it is one.
std::optional<pid_t> temp_name_owner(std::string_view name) {
  constexpr std::string_view kMark = ".vornw-", kEnd = ".part";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(kEnd)) return std::nullopt;
  // The last mark counts, since the final name may contain one itself. In
  // ".kept.txt.vornw-412-7.part" the mark is at 9, the tail is "412-7" and its dash is at 3, which
  // gives pid 412.
  const std::size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view tail = name.substr(mark + kMark.size(), name.size() - mark - kMark.size() - kEnd.size());
  const std::size_t dash = tail.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size()) return std::nullopt;
  const auto digits = [](std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; };
  // At most nine digits, so that the number fits a 32-bit pid_t and std::stol cannot throw.
  if (!digits(tail.substr(0, dash)) || !digits(tail.substr(dash + 1)) || dash > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(tail.substr(0, dash))));
}

// Removes what a writer killed midway left in this folder: the regular files
// under our temporary names whose process is gone. A live process's files
// and every other name stay.
void sweep_stale_temp_files(int folder) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and the
  // caller's folder stays open. The duplicate shares its read position with the original, hence
  // the rewinddir.
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  // Names are gathered first and unlinked after the listing, so the sweep does not alter the
  // folder while reading it.
  std::vector<std::string> stale;
  while (const dirent* item = ::readdir(dir)) {
    const auto owner = temp_name_owner(item->d_name);
    if (!owner || *owner == ::getpid() || is_process_alive(*owner)) continue;
    struct stat st {};
    if (::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) stale.emplace_back(item->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

std::string tree_temp_name(std::string_view final_name) {
  return fmt::format(".{}.vornw-{}-{}.part", final_name, ::getpid(), ++temp_counter);
}

PendingFile::PendingFile(UniqueFd folder, UniqueFd file, std::string temp_name, std::string final_name)
    : folder_(std::move(folder)), file_(std::move(file)), temp_name_(std::move(temp_name)),
      final_name_(std::move(final_name)) {}

// Marking the source as done keeps its destructor from unlinking the file that now belongs to this
// object.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)), temp_name_(std::move(other.temp_name_)),
      final_name_(std::move(other.final_name_)), done_(std::exchange(other.done_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first; once its name is overwritten, nothing here could remove it.
    discard();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    temp_name_ = std::move(other.temp_name_);
    final_name_ = std::move(other.final_name_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

std::expected<void, int> PendingFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(file_.get(), bytes + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

void PendingFile::add_execute_bits(unsigned mode) {
  // A mode of 0750 gives 0644 | 0110 = 0754. This needs the open descriptor, so it belongs before
  // close() and place().
  if (mode & 0111) ::fchmod(file_.get(), static_cast<mode_t>(0644 | (mode & 0111 & 0755)));
}

void PendingFile::close() { file_.reset(); }

std::expected<void, int> PendingFile::place() {
  if (done_) return {};
  file_.reset();
  if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), final_name_.c_str()) != 0) {
    return std::unexpected(errno);
  }
  // Set only after the rename succeeded, so that after a failure the destructor still removes the
  // temporary file.
  done_ = true;
  return {};
}

void PendingFile::discard() {
  file_.reset();
  if (!done_ && folder_) ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  done_ = true;
}

std::expected<TreeWriter, int> TreeWriter::open(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return TreeWriter(std::move(fd));
}

std::expected<void, TreeFailure> TreeWriter::make_folders(std::span<const std::string> parts) {
  auto folder = open_folder_chain(root_.get(), parts, true);
  if (!folder) return std::unexpected(TreeFailure{TreeFailure::Step::folder, folder.error().kind, folder.error().error});
  return {};
}

std::expected<UniqueFd, TreeFailure> TreeWriter::open_folder(std::span<const std::string> parts) {
  std::string key;
  // The slash after each part keeps {"a", "b"} ("a/b/") apart from {"ab"} ("ab/").
  for (const auto& part : parts) key += part + '/';
  if (last_folder_ && last_folder_key_ == key) return last_folder_.dup();
  auto opened = open_folder_chain(root_.get(), parts, true);
  if (!opened) return std::unexpected(TreeFailure{TreeFailure::Step::folder, opened.error().kind, opened.error().error});
  last_folder_ = opened->dup();
  last_folder_key_ = key;
  // insert reports true for a new key alone, so returning to a folder after visiting another does
  // not sweep it again.
  if (swept_.insert(key).second) sweep_stale_temp_files(opened->get());
  return std::move(*opened);
}

std::expected<PendingFile, TreeFailure> TreeWriter::create_file(UniqueFd folder, const std::string& name) {
  std::string temp = tree_temp_name(name);
  // With O_EXCL an entry already under that name, even a link, is an error and is not written
  // into.
  UniqueFd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(TreeFailure{TreeFailure::Step::file, FolderChainFailure::Kind::system, errno});
  return PendingFile(std::move(folder), std::move(file), std::move(temp), name);
}

}  // namespace vornw::platform
