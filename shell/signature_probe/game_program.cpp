/*
 * Checks a game program's publisher and starts exactly what was checked, with the file kept open
 * from one step to the other. verify_game_program holds the folder, opens the program in it and
 * then takes one of two routes: if the held folder has an account it probes the program's own
 * descriptor, otherwise it probes a copy. The held folder, the descriptor or copy and the verdict
 * travel together in a VerifiedGameProgram, which start_game_program consumes. A failed or refused
 * check returns an error text, so nothing is left to start.
 */
#include "shell/signature_probe/game_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "platform/no_follow.h"

namespace vornw::shell {
namespace fs = std::filesystem;
namespace {

// Removes the private copies' folder an earlier version left in the game
// folder: only a folder of root's (what that version made), through the held
// folder; anything else of that name is the player's and stays.
void remove_old_checked_programs(int folder) {
  // The constant is a string_view; the calls below need a terminated string.
  const std::string name(kOldCheckedProgramsFolder);
  auto old = platform::open_folder_at(folder, name.c_str());
  if (!old) return;
  struct stat st {};
  if (::fstat(old->get(), &st) != 0 || st.st_uid != 0) return;
  // A second descriptor of the same folder, because closedir closes the one given to the stream
  // while `old` is still needed for the deletions.
  platform::UniqueFd listing(::openat(old->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = listing ? ::fdopendir(listing.release()) : nullptr;
  if (stream) {
    // Names are collected before anything is deleted, since removing entries during a readdir walk
    // can disturb the walk.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
      const std::string entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    ::closedir(stream);
    // Without AT_REMOVEDIR this removes files but no subfolders. If one is there, the folder is
    // not empty, its own removal below fails and it stays.
    for (const auto& entry_name : names) ::unlinkat(old->get(), entry_name.c_str(), 0);
  }
  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// The checked copies' folder of the held folder, made with its parents.
Result<fs::path> make_checked_copies_dir(int folder) {
  auto dir = checked_copies_dir_of_fd(folder);
  if (!dir) return fail(sys_error_text(ENOENT));
  // Two levels up from <data>/Vorn.net/checked-programs/<key> is <data>/Vorn.net. It is made first
  // because the private folder lies inside it; the <key> level is not made here.
  const fs::path vorn = dir->parent_path().parent_path();
  if (::mkdir(vorn.c_str(), 0755) != 0 && errno != EEXIST) return fail(sys_error_text(errno));
  if (auto made = platform::ensure_private_dir(dir->parent_path()); !made) return fail(made.error());
  return *dir;
}

}  // namespace

std::optional<fs::path> checked_copies_dir(const struct stat& folder) {
  auto data = platform::program_data_dir();
  if (!data) return std::nullopt;
  // Device 2051 and inode 4096 give the key "803-1000". The key does not depend on the path, so a
  // renamed folder keeps its copies' folder.
  return *data / "Vorn.net" / "checked-programs" /
         fmt::format("{:x}-{:x}", static_cast<unsigned long long>(folder.st_dev),
                     static_cast<unsigned long long>(folder.st_ino));
}

std::optional<fs::path> checked_copies_dir_of_fd(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return std::nullopt;
  return checked_copies_dir(st);
}

std::optional<fs::path> checked_copies_dir_of(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return checked_copies_dir(st);
}

std::string publisher_refusal_text(const SignatureProbeResult& result) {
  return fmt::format("未通过发布者签名校验（状态 {}，发布者{}）", result.status.value_or(""),
                     result.publisher_matched ? "一致" : "不一致");
}

Result<VerifiedGameProgram> verify_game_program(const SignatureProbeSettings& settings, const fs::path& program) {
  // A bare "Ardent.exe" has no parent path, so the current folder is held.
  const fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path(".");
  auto held = platform::hold_program_folder(folder);
  if (!held) return fail(held.error());
  remove_old_checked_programs(held->fd.get());
  const std::string name = program.filename().string();
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer, and
  // O_NOFOLLOW makes a link fail. The S_ISREG test below then turns away whatever else is not a
  // regular file.
  platform::UniqueFd file(
      ::openat(held->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return fail(fmt::format("打开程序失败 {}: {}", program.string(), sys_error_text(errno)));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(fmt::format("打开程序失败 {}: {}", program.string(), sys_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("打开程序失败 {}: {}", program.string(), platform::kNotRegularFileText));

  // `held` is moved from here; from now on the folder is reached through `verified`.
  VerifiedGameProgram verified(std::move(*held), program);
  fs::path checked;
  if (const auto& account = verified.folder_.account) {
    // Its account may change the file anyway: what is checked is the file
    // itself, started from this descriptor. What root left in the folder
    // before becomes the account's.
    platform::give_tree_to(verified.folder(), account->uid, account->gid);
    verified.program_ = std::move(file);
    // The probe is another process, where /proc/self would mean the probe itself, so the path
    // carries our pid, as in /proc/812/fd/7. It leads to the file only while program_ stays open.
    checked = fmt::format("/proc/{}/fd/{}", ::getpid(), verified.program_.get());
  } else {
    // A file of exactly 1073741824 bytes still passes; one byte more is refused before any
    // copying.
    if (static_cast<std::uint64_t>(st.st_size) > kCheckedCopyLimit) {
      return fail(fmt::format("程序过大 {}: {} 字节，超过 {} 字节的上限", program.string(),
                              static_cast<long long>(st.st_size), kCheckedCopyLimit));
    }
    auto dir = make_checked_copies_dir(verified.folder());
    if (!dir) return fail(fmt::format("复制程序失败 {}: {}", program.string(), dir.error()));
    // The copy is read from the open descriptor, so replacing the name in the game folder
    // meanwhile does not change what is copied.
    auto copy = platform::SealedProgram::named_copy_of_fd(file.get(), *dir, name);
    if (!copy) return fail(fmt::format("复制程序失败 {}: {}", program.string(), copy.error()));
    verified.copy_.emplace(std::move(*copy));
    checked = verified.copy_->path_for_children();
  }
  verified.signature_ = probe_signature_uncached(settings, checked);
  // Both are required: a valid signature of another publisher is refused too.
  if (!verified.signature_.valid || !verified.signature_.publisher_matched)
    return fail(publisher_refusal_text(verified.signature_));
  return verified;
}

Result<std::unique_ptr<platform::ChildProcess>> start_game_program(VerifiedGameProgram program,
                                                                  const std::vector<std::string>& args,
                                                                  bool inherit_streams) {
  platform::ProcessOptions options;
  options.program = program.path_;
  // Exactly one of the two is filled by verify_game_program: copy_ for root, program_ for an
  // account. `program` is held by value, so these descriptors stay open until this function
  // returns.
  options.program_fd = program.copy_ ? program.copy_->fd() : program.program_.get();
  options.working_dir_fd = program.folder();
  options.args = args;
  options.inherit_streams = inherit_streams;
  options.capture_output = false;
  if (const auto& account = program.folder_.account) {
    auto session = platform::account_session_environment(*account);
    // Without the account's session nothing is started, rather than starting with our own
    // environment.
    if (!session) return fail(session.error());
    options.env = std::move(*session);
    options.drop_session_variables = true;
    options.run_as = platform::ProcessAccount{account->uid, account->gid, account->groups};
  }
  auto started = platform::start_process(options);
  // Running, the program keeps its copy open; the name is no longer needed.
  if (program.copy_) program.copy_->drop_name();
  return started;
}

}  // namespace vornw::shell
