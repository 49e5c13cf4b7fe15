#pragma once
// Starting a program of the game (the client Ardent.exe, the updater
// launcher.exe). Its folder is opened once, never through a link, and held:
// the program is opened relative to that folder and checked right before its
// start, never from a cached answer, and it runs in that same folder (fchdir)
// with the folder's rights (platform/process_rights.h):
//  - as the account of its folder, from the checked descriptor of its own
//    file: its image stays in the game folder;
//  - as root (root alone can write every folder up to /), from a checked
//    copy in a root-only folder of the shell's under ProgramData, one per
//    game folder, under the program's own name, so that the process list
//    names it as the program.
// Nothing is written into the game folder for the start; a private folder
// that earlier versions made there for their copies is removed.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/account.h"
#include "platform/process.h"
#include "platform/process_rights.h"
#include "platform/sealed_program.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// The largest program copied for a start as root.
inline constexpr std::uint64_t kCheckedCopyLimit = 1ull << 30;

// A program of the game that passed the publisher check. Only
// verify_game_program makes one, and start_game_program takes nothing else.
class VerifiedGameProgram {
 public:
  VerifiedGameProgram(VerifiedGameProgram&&) noexcept = default;
  VerifiedGameProgram& operator=(VerifiedGameProgram&&) noexcept = default;

  // The program in its folder, as started (the child's argv[0]) and named in texts.
  const std::filesystem::path& path() const { return path_; }
  // The verdict of its check.
  const SignatureProbeResult& signature() const { return signature_; }
  // The account it runs as; none: root.
  const std::optional<platform::Account>& account() const { return folder_.account; }
  // The held folder it runs in.
  int folder() const { return folder_.fd.get(); }

 private:
  friend Result<VerifiedGameProgram> verify_game_program(const SignatureProbeSettings& settings,
                                                         const std::filesystem::path& program);
  friend Result<std::unique_ptr<platform::ChildProcess>> start_game_program(VerifiedGameProgram program,
                                                                           const std::vector<std::string>& args,
                                                                           bool inherit_streams);
  VerifiedGameProgram(platform::ProgramFolder folder, std::filesystem::path path) : folder_(std::move(folder)), path_(std::move(path)) {}

  platform::ProgramFolder folder_;
  platform::UniqueFd program_;                   // run as the account: the checked file
  std::optional<platform::SealedProgram> copy_;  // run as root: the checked copy
  std::filesystem::path path_;
  SignatureProbeResult signature_;
};

// The text of a program the publisher check refuses:
// "未通过发布者签名校验（状态 {status}，发布者一致|不一致）".
std::string publisher_refusal_text(const SignatureProbeResult& result);

// Holds the program's folder, opens the program in it (a regular file, never
// through a link) and runs the publisher check on what will run: the file's
// own descriptor for a program run as its folder's account (whose earlier
// files left as root's are given to it first), else a copy made in the
// folder's checked copies' folder. Errors: hold_program_folder's texts;
// "打开程序失败 {path}: {system text | Not a regular file}";
// "程序过大 {path}: {size} 字节，超过 {limit} 字节的上限" (no copy is made);
// "复制程序失败 {path}: {text}"; publisher_refusal_text.
Result<VerifiedGameProgram> verify_game_program(const SignatureProbeSettings& settings,
                                                const std::filesystem::path& program);

// Starts the checked program with `args` in its held folder, its standard
// streams shared with ours (`inherit_streams`) or on /dev/null; run as an
// account, it gets that account's session (display cookie, HOME,
// XDG_RUNTIME_DIR) instead of ours. A copy's name goes once it runs.
// Error: the session's or the start's text.
Result<std::unique_ptr<platform::ChildProcess>> start_game_program(VerifiedGameProgram program,
                                                                  const std::vector<std::string>& args,
                                                                  bool inherit_streams);

// The folder of the checked copies of the game folder `folder` (as it is
// now: its device and inode): <ProgramData>/Vorn.net/checked-programs/<key>.
std::optional<std::filesystem::path> checked_copies_dir(const struct stat& folder);
// The same for an open folder, and for a folder by its path (links followed).
std::optional<std::filesystem::path> checked_copies_dir_of_fd(int folder);
std::optional<std::filesystem::path> checked_copies_dir_of(const std::filesystem::path& folder);

// The private folder that earlier versions made in a game folder for the
// copies they started.
inline constexpr std::string_view kOldCheckedProgramsFolder = ".checked-programs";

}  // namespace vornw::shell
