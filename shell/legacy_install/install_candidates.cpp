/*
 * Builds an ordered list of folders that may hold the game client, inspects them and picks one.
 * Each source adds its folder and usual neighbours to a raw list, which is then reduced to the
 * first entry of each folder, so the order of the sources decides both the winner and the label
 * shown. The resolver, the quick look-up and the error text all start from that scan; the resolver
 * also requires a valid publisher signature and remembers its answer.
 */
#include "shell/legacy_install/install_candidates.h"

#include <cstdlib>
#include <exception>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env_settings.h"
#include "base/utf.h"
#include "shell/legacy_install/game_section.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder joined with a name: a "/" between them unless the folder ends in a separator.
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // A root keeps its single separator: "/" and "ArdentHero" give "/ArdentHero", not
  // "//ArdentHero". An empty folder gives the bare name.
  if (!out.empty() && !is_separator(out.back())) out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> env_unicode(const char* name) {
  auto value = env_value(name);
  // A value that is not valid UTF-8 is treated like an unset variable.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void add_root_folders(std::vector<InstallCandidateEntry>& list, std::string_view root) {
  std::string vorn_game = join(root, "VornGame");
  list.push_back({vorn_game, std::string(kScanLabel)});
  list.push_back({join(vorn_game, "ArdentHero"), std::string(kScanLabel)});
}

std::optional<std::string> recorded_install_path() {
  auto text = read_legacy_db_text();
  if (!text) return std::nullopt;
  return ini_game_section_get(*text, "InstallPath");
}

}  // namespace

// For "/a/b/" the result is "/a". For "/Game" the cut is at 0 and leaves nothing, so the leading
// separator is returned as the root. "/" strips to an empty text and has no parent, which ends the
// climb in add_install_candidate.
std::optional<std::string> parent_folder(std::string_view path) {
  std::string stripped = strip_trailing_separators(path);
  std::size_t cut = stripped.find_last_of("/\\");
  if (cut == std::string::npos) return std::nullopt;
  std::string parent = strip_trailing_separators(std::string_view(stripped).substr(0, cut));
  if (parent.empty()) return std::string(1, stripped[0]);  // the root itself
  return parent;
}

std::string trim_trailing_separators(std::string_view path) {
  std::string stripped = strip_trailing_separators(path);
  // Keeps "/" from turning into an empty text.
  if (stripped.empty()) return std::string(path);
  return stripped;
}

std::string normalize_dir_key(std::string_view text) {
  // White space goes first, because a blank after the last separator would otherwise shield it
  // from being stripped.
  std::string key = strip_trailing_separators(trim_unicode(text));
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

std::string normalize_dir_text(std::string_view text) { return ascii_lower(normalize_dir_key(text)); }


void add_named_install_candidates(std::vector<InstallCandidateEntry>& list, std::string_view base,
                                  std::string_view label) {
  for (std::string folder :
       {join(base, "ArdentHero"), join(base, "Ardent英雄"), join(base, "VornGame"), join(join(base, "VornGame"), "ArdentHero")}) {
    list.push_back({std::move(folder), std::string(label)});
  }
}

// Adds up to nine entries: the folder, four names beside it and four beside its parent. "/Game"
// yields five, since its parent "/" has no parent of its own. Repeats are left for the scan to
// remove.
void add_install_candidate(std::vector<InstallCandidateEntry>& list, std::string_view folder, std::string_view label) {
  std::string trimmed = trim_trailing_separators(folder);
  if (!trimmed.empty()) list.push_back({trimmed, std::string(label)});
  auto parent = parent_folder(trimmed);
  if (!parent) return;
  add_named_install_candidates(list, *parent, label);
  if (auto grandparent = parent_folder(*parent)) add_named_install_candidates(list, *grandparent, label);
}

std::vector<InstallCandidateEntry> scan_legacy_install_candidates(std::span<const std::string> deep_scan_roots) {
  std::vector<InstallCandidateEntry> raw;
  if (auto recorded = recorded_install_path()) add_install_candidate(raw, *recorded, kRecordedLabel);
  if (auto overridden = env_unicode("VORNW_LEGACY_ARDENT_INSTALL_DIR")) add_install_candidate(raw, *overridden, kScanLabel);
  if (auto program = program_dir()) add_install_candidate(raw, program->string(), kScanLabel);
  for (const std::string& root : deep_scan_roots) add_root_folders(raw, root);
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
    if (auto root = env_unicode(name)) add_root_folders(raw, *root);
  }
  if (auto local = env_unicode("LOCALAPPDATA")) add_named_install_candidates(raw, *local, kScanLabel);

  std::vector<InstallCandidateEntry> unique;
  std::set<std::string> seen;
  for (auto& entry : raw) {
    // Spellings of one folder meet in this key: "\games\vorngame\" and "/Games/VornGame" both
    // become "/games/vorngame". The entry that came first keeps its own spelling and label; one
    // made only of separators has an empty key and is dropped.
    std::string key = normalize_dir_text(normalize_dir_key(strip_trailing_separators(entry.folder)));
    if (key.empty() || !seen.insert(key).second) continue;
    unique.push_back(std::move(entry));
  }
  return unique;
}

LegacyInstallCandidate inspect_install_candidate(const SignatureProbeSettings& probe, std::string_view folder,
                                                 std::string_view label) {
  const std::string f = trim_trailing_separators(folder);
  LegacyInstallCandidate candidate;
  candidate.path = normalize_dir_key(f);
  candidate.source = std::string(label);
  const fs::path dir(f);
  std::error_code ec;
  candidate.has_client_exe = fs::is_regular_file(dir / "Ardent.exe", ec);
  candidate.has_launcher_exe = fs::is_regular_file(dir / "launcher.exe", ec);
  // The Config folder and its list are matched in any letter case, while the two programs above
  // must have exactly these names.
  auto config = find_child_ignore_case(dir, "Config", true);
  candidate.has_server_list_ini = config && find_child_ignore_case(*config, "serverlist.ini", false);
  // The signature check runs only for a complete layout; otherwise the signature fields keep their
  // defaults and available stays false.
  if (!candidate.has_client_exe || !candidate.has_launcher_exe || !candidate.has_server_list_ini) return candidate;
  auto signature = check_client_signature(probe, dir / "Ardent.exe");
  copy_signature_result(signature, candidate);
  // Both are needed: a file signed by another publisher can be valid without matching.
  candidate.available = signature.valid && signature.publisher_matched;
  return candidate;
}

Result<std::vector<LegacyInstallCandidate>> scan_install_candidates_parallel(
    const SignatureProbeSettings& probe, const std::vector<InstallCandidateEntry>& entries) {
  // Sized up front so that each thread writes only its own slot and needs no lock. The flags are
  // char because a vector<bool> packs neighbours into shared bytes. The threads are declared last,
  // so they are joined before the data they use is destroyed.
  std::vector<LegacyInstallCandidate> records(entries.size());
  std::vector<char> crashed(entries.size(), 0);
  std::vector<std::jthread> threads;
  threads.reserve(entries.size());
  try {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          records[i] = inspect_install_candidate(probe, entries[i].folder, entries[i].label);
        } catch (...) {
          // An exception leaving a thread's function would end the whole program, so it becomes a
          // flag that is read after the join.
          crashed[i] = 1;
        }
      });
    }
  } catch (const std::exception& e) {
    threads.clear();  // joins the threads already started
    return fail(e.what());
  }
  // Joins all threads; records and flags must not be read before this.
  threads.clear();
  for (char c : crashed) {
    if (c) return fail("inspect_install_candidate 线程崩溃");
  }
  return records;
}

std::optional<fs::path> resolve_legacy_install_dir(const SignatureProbeSettings& probe) {
  // The outer optional says whether the cache has an answer, the inner one whether that answer is
  // a folder, so a cached "none" returns here too.
  if (auto cached = cached_install_dir_answer()) return *cached;
  std::optional<fs::path> answer;
  for (const auto& entry : scan_legacy_install_candidates()) {
    std::string folder = trim_trailing_separators(entry.folder);
    if (inspect_install_candidate(probe, folder, "auto").available) {
      answer = fs::path(folder);
      break;
    }
  }
  store_install_dir_answer(answer);
  return answer;
}

std::optional<fs::path> find_installed_client_dir(std::span<const std::string> deep_scan_roots) {
  for (const auto& entry : scan_legacy_install_candidates(deep_scan_roots)) {
    if (is_legacy_install_dir(entry.folder)) return fs::path(entry.folder);
  }
  return std::nullopt;
}

std::string client_not_found_error(std::string_view reason) {
  std::vector<std::string> folders;
  // Runs a fresh quick scan, so the text lists the candidates of this moment, without deep scan
  // roots.
  for (const auto& entry : scan_legacy_install_candidates()) folders.push_back(trim_trailing_separators(entry.folder));
  std::string checked = folders.empty() ? "未解析到候选路径。" : "已检查：" + fmt::format("{}", fmt::join(folders, "；"));
  return fmt::format(
      "未找到 Ardent 英雄客户端，{}。请先完成下载解压，或设置 VORNW_LEGACY_ARDENT_INSTALL_DIR 指向包含 Ardent.exe、"
      "launcher.exe 与 Config\\serverlist.ini 的目录。{}",
      reason, checked);
}

}  // namespace vornw::shell
