#pragma once
// Where the game client is installed: the candidate folders (the recorded
// folder, the environment's override, the program folder, well-known roots and
// the game's usual folder names beside them), their inspection (layout and
// publisher signature), the resolution with its 30-second cache, and the text
// for a client that cannot be found.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/records/catalog_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

inline constexpr std::string_view kRecordedLabel = "历史配置文件";
inline constexpr std::string_view kScanLabel = "主动扫描";

struct InstallCandidateEntry {
  std::string folder;
  std::string label;
};

// The text without trailing "\" and "/"; empty or all-separator texts unchanged.
std::string trim_trailing_separators(std::string_view path);
// The display form: trimmed of Unicode white space, trailing separators
// removed, every "\" written as the native "/"; empty when nothing remains.
std::string normalize_dir_key(std::string_view text);
// The comparison key: the display form with ASCII letters lower-cased, so "\"
// and "/" and letter case fold together.
std::string normalize_dir_text(std::string_view text);

// The folder that holds this one ("\" and "/" both separating); a root or a
// single relative component has none.
std::optional<std::string> parent_folder(std::string_view path);

// Appends a folder and the game's usual folder names beside it and beside its parent.
void add_install_candidate(std::vector<InstallCandidateEntry>& list, std::string_view folder, std::string_view label);
// Appends base/ArdentHero, base/Ardent英雄, base/VornGame and base/VornGame/ArdentHero.
void add_named_install_candidates(std::vector<InstallCandidateEntry>& list, std::string_view base,
                                  std::string_view label);

// The ordered, de-duplicated candidates: the folder recorded in Vornnet.db,
// VORNW_LEGACY_ARDENT_INSTALL_DIR, the program folder, the deep scan roots
// given (none for a quick scan), the ProgramFiles(x86)/ProgramFiles/ProgramW6432
// roots and LOCALAPPDATA. Sources that cannot be read are skipped.
std::vector<InstallCandidateEntry> scan_legacy_install_candidates(std::span<const std::string> deep_scan_roots = {});

// Inspects one folder: layout, and for a complete layout the signature check
// with the probe's settings.
LegacyInstallCandidate inspect_install_candidate(const SignatureProbeSettings& probe, std::string_view folder,
                                                 std::string_view label);

// Inspects every entry on a thread of its own; results in entry order.
// Errors: "inspect_install_candidate 线程崩溃", or the system's text when a
// thread cannot be started.
Result<std::vector<LegacyInstallCandidate>> scan_install_candidates_parallel(
    const SignatureProbeSettings& probe, const std::vector<InstallCandidateEntry>& entries);

// The install folder: the first available candidate of a quick scan, answered
// from the 30-second cache (which also keeps "none").
std::optional<std::filesystem::path> resolve_legacy_install_dir(const SignatureProbeSettings& probe);

// The first candidate of a deep scan of the roots that holds the game's files
// (no signature check).
std::optional<std::filesystem::path> find_installed_client_dir(std::span<const std::string> deep_scan_roots);

// "未找到 Ardent 英雄客户端，{reason}。请先完成下载解压，或设置 … 的目录。已检查：…"
std::string client_not_found_error(std::string_view reason);

}  // namespace vornw::shell
