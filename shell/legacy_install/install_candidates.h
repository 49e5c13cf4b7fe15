#pragma once
// Where the game client is installed: the candidate folders (the recorded
// folder, the environment's override, the program folder, well-known roots and
// the game's usual folder names beside them), their inspection (layout and
// publisher signature), the resolution with its 30-second cache, and the text
// for a client that cannot be found.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/records/catalog_records.h"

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

// The roots that a deep scan searches, in place of fixed drives: those set in
// the process, else VORNW_DEEP_SCAN_ROOTS (folders separated by ":"), else {"/"}.
inline constexpr const char* kDeepScanRootsVariable = "VORNW_DEEP_SCAN_ROOTS";
// The folders of a ":"-separated list, empty parts skipped; {"/"} when none is left.
std::vector<std::string> read_deep_scan_roots(std::string_view text);
std::vector<std::string> deep_scan_roots();
#ifdef VORNW_TESTING
// Sets the roots in the process; an empty list drops them again.
void set_deep_scan_roots_for_testing(std::vector<std::string> roots);
#endif

// Appends a folder and the game's usual folder names beside it and beside its parent.
void add_install_candidate(std::vector<InstallCandidateEntry>& list, std::string_view folder, std::string_view label);
// Appends base/ArdentHero, base/Ardent英雄, base/VornGame and base/VornGame/ArdentHero.
void add_named_install_candidates(std::vector<InstallCandidateEntry>& list, std::string_view base,
                                  std::string_view label);

// The ordered, de-duplicated candidates: the folder recorded in Vornnet.db,
// VORNW_LEGACY_ARDENT_INSTALL_DIR, the program folder, with `deep` the deep
// scan roots, the ProgramFiles(x86)/ProgramFiles/ProgramW6432 roots and
// LOCALAPPDATA. Sources that cannot be read are skipped.
std::vector<InstallCandidateEntry> scan_legacy_install_candidates(bool deep);

// Inspects one folder: layout, and for a complete layout the signature check.
LegacyInstallCandidate inspect_install_candidate(std::string_view folder, std::string_view label);

// Inspects every entry on a thread of its own; results in entry order.
// Errors: "inspect_install_candidate 线程崩溃", or the system's text when a
// thread cannot be started.
Result<std::vector<LegacyInstallCandidate>> scan_install_candidates_parallel(
    const std::vector<InstallCandidateEntry>& entries);

// The install folder: the first available candidate of a quick scan, answered
// from the 30-second cache (which also keeps "none").
std::optional<std::filesystem::path> resolve_legacy_install_dir();

// The first candidate of a deep scan that holds the game's files (no signature check).
std::optional<std::filesystem::path> find_installed_client_dir();

// "未找到 Ardent 英雄客户端，{reason}。请先完成下载解压，或设置 … 的目录。已检查：…"
std::string client_not_found_error(std::string_view reason);

}  // namespace vornw::shell
