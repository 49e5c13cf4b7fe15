#pragma once
// The version check: `launcher.exe -checkversion` in the install folder,
// answered through the launcher bridge.
#include <filesystem>
#include <string>
#include <variant>

#include "shell/game_runtime/launcher_bridge.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/updater_start.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

struct VersionCheckError {
  std::string text;
};
struct NoVersionAnswer {};

// An error text, no answer within the limits, or the first version answer.
using VersionCheckOutcome = std::variant<VersionCheckError, NoVersionAnswer, GameVersion>;

// Runs the check on the calling thread. Errors: "未找到版本检查器 {path}" (the
// bridge untouched), the bridge's texts, "启动版本检查器失败 {path}: {error}".
// The updater is left running (and reaped when it ends). The limits are
// `timings`'; `probe` checks the updater before it starts; the wait for an
// earlier updater of the folder draws on `budget` (none: a budget of its own).
VersionCheckOutcome run_launcher_version_check(const RuntimeTimings& timings, const SignatureProbeSettings& probe,
                                               const std::filesystem::path& install_dir,
                                               UpdaterWaitBudget* budget = nullptr);

// True when both trimmed versions are present, the server's is not "0", and
// they differ.
bool versions_differ(const GameVersion& answer);

}  // namespace vornw::shell
