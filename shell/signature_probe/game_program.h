#pragma once
// Starting a program of the game (the client Ardent.exe, the updater
// launcher.exe) as root: the program is copied once into a private folder
// of the install folder that only root can enter, the publisher check reads
// that copy, and that same copy is what starts. A program is never started
// by its path, and nothing (a cached answer, an earlier check) stands in for
// the check of the bytes that run.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "platform/sealed_program.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// The private folder of an install folder that holds the copies being started.
inline constexpr std::string_view kSealedProgramsFolder = ".checked-programs";

// A program of the game whose copy passed the publisher check. Only
// verify_game_program makes one, and start_game_program takes nothing else.
class VerifiedGameProgram {
 public:
  VerifiedGameProgram(VerifiedGameProgram&&) noexcept = default;
  VerifiedGameProgram& operator=(VerifiedGameProgram&&) noexcept = default;

  // The program in its folder, as started (the child's argv[0]) and named in texts.
  const std::filesystem::path& path() const { return path_; }
  // The verdict of its check.
  const SignatureProbeResult& signature() const { return signature_; }

 private:
  friend Result<VerifiedGameProgram> verify_game_program(const SignatureProbeSettings& settings,
                                                         const std::filesystem::path& program);
  friend Result<std::unique_ptr<platform::ChildProcess>> start_game_program(VerifiedGameProgram program,
                                                                           const std::vector<std::string>& args,
                                                                           const std::filesystem::path& working_dir,
                                                                           bool inherit_streams);
  VerifiedGameProgram(platform::SealedProgram sealed, std::filesystem::path path, SignatureProbeResult signature)
      : sealed_(std::move(sealed)), path_(std::move(path)), signature_(std::move(signature)) {}

  platform::SealedProgram sealed_;
  std::filesystem::path path_;
  SignatureProbeResult signature_;
};

// The text of a program the publisher check refuses:
// "未通过发布者签名校验（状态 {status}，发布者一致|不一致）".
std::string publisher_refusal_text(const SignatureProbeResult& result);

// Copies `program` (a regular file, never through a link) into the private
// folder kSealedProgramsFolder of its own folder, under its own name, and
// runs the publisher check on the copy, never from a cache. Errors: the
// copy's text (the system's error text, "not a private folder: {}", the
// no-regular-file text) or publisher_refusal_text.
Result<VerifiedGameProgram> verify_game_program(const SignatureProbeSettings& settings,
                                                const std::filesystem::path& program);

// Starts the checked copy with `args` in `working_dir`, its standard streams
// shared with ours (`inherit_streams`) or on /dev/null; the copy's name goes
// once it runs. Error: the system's error text of the start.
Result<std::unique_ptr<platform::ChildProcess>> start_game_program(VerifiedGameProgram program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::filesystem::path& working_dir,
                                                                  bool inherit_streams);

// The private folder of `folder` that holds the copies being started.
std::filesystem::path sealed_programs_dir(const std::filesystem::path& folder);

}  // namespace vornw::shell
