#include "shell/signature_probe/game_program.h"

#include <fmt/format.h>

namespace vornw::shell {
namespace fs = std::filesystem;

fs::path sealed_programs_dir(const fs::path& folder) { return folder / kSealedProgramsFolder; }

std::string publisher_refusal_text(const SignatureProbeResult& result) {
  return fmt::format("未通过发布者签名校验（状态 {}，发布者{}）", result.status.value_or(""),
                     result.publisher_matched ? "一致" : "不一致");
}

Result<VerifiedGameProgram> verify_game_program(const SignatureProbeSettings& settings, const fs::path& program) {
  const fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path(".");
  auto sealed = platform::SealedProgram::named_copy_of(program, sealed_programs_dir(folder), program.filename().string());
  if (!sealed) return fail(sealed.error());
  SignatureProbeResult result = probe_signature_uncached(settings, sealed->path_for_children());
  if (!result.valid || !result.publisher_matched) return fail(publisher_refusal_text(result));
  return VerifiedGameProgram(std::move(*sealed), program, std::move(result));
}

Result<std::unique_ptr<platform::ChildProcess>> start_game_program(VerifiedGameProgram program,
                                                                  const std::vector<std::string>& args,
                                                                  const fs::path& working_dir, bool inherit_streams) {
  platform::ProcessOptions options;
  options.program = program.path_;
  options.program_fd = program.sealed_.fd();
  options.args = args;
  options.working_dir = working_dir;
  options.inherit_streams = inherit_streams;
  options.capture_output = false;
  auto started = platform::start_process(options);
  // Running, the program keeps its copy open; the name is no longer needed.
  program.sealed_.drop_name();
  return started;
}

}  // namespace vornw::shell
