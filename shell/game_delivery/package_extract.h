#pragma once
// The package checks: the MD5 digest of a file and the extraction of the ZIP
// (ZIP64) package into the install folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_delivery/run_failure.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

// The file's MD5 as 32 lower-case hexadecimal digits, computed in process.
// Error: "certutil 未返回有效 MD5。" when the file cannot be read.
Result<std::string> file_md5_certutil(const std::filesystem::path& path);

// Both 32 characters and equal ignoring ASCII case.
bool md5_matches(std::string_view computed, std::string_view expected);

// The path's components (root as "\"), joined by "/", ASCII letters lower-cased.
std::string path_compare_key(const std::filesystem::path& path);

// The relative path of an entry name ("\" as "/", "." and empty parts
// dropped); none when unsafe (absolute, ":", NUL, "..", nothing left).
std::optional<std::string> normalize_entry_name(std::string_view name);

// One central-directory entry.
struct ZipEntry {
  std::string path;  // normalised
  bool directory = false;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::optional<std::uint32_t> unix_mode;  // st_mode bits of an entry made on Unix
};

// The central directory of a package. Errors: the texts of the reading steps
// ("安装包不是有效 ZIP：文件过小。", "ZIP 中央目录损坏，偏移 {n}。", …).
Result<std::vector<ZipEntry>> read_zip_directory(const std::filesystem::path& package);

// The client's marker files of an unpacking (Ardent.exe, launcher.exe,
// Config/serverlist.ini), written whole and checked but still under
// temporary names, so the folder does not yet look like an installed client.
// Dropping the object removes every marker that was not placed.
class StagedMarkers {
 public:
  StagedMarkers();
  StagedMarkers(StagedMarkers&&) noexcept;
  StagedMarkers& operator=(StagedMarkers&&) noexcept;
  ~StagedMarkers();

  // Whether the install folder holds a client (the test of
  // is_legacy_install_dir) once the markers are placed.
  bool completes_game_folder() const;
  // Where the marker of that entry path ("Ardent.exe", "launcher.exe",
  // "Config/serverlist.ini", ASCII case ignored) lies until it is placed.
  std::optional<std::filesystem::path> staged_path(std::string_view entry_path) const;
  // Puts each marker under its own name. Error: "创建文件失败 {target}: {}"
  // (Final when the folder cannot be written).
  RunStatus place();

  struct Item;
  void add(Item item);

 private:
  std::filesystem::path install_dir_;
  std::vector<Item> items_;
  friend RunResult<StagedMarkers> extract_package(const framework::App&, GameDeliveryState&, std::string_view,
                                                  const std::filesystem::path&, const std::filesystem::path&,
                                                  const CancelFlag&);
};

// Unpacks the package into the install folder: every file is written under a
// temporary name and put in place after its size and CRC checks, except the
// client's marker files, which come back staged (see StagedMarkers). Progress
// 92 to 99 through the task, the cancel flag read between entries. Errors:
// the texts of the steps (see the .cpp), the task-missing and lock texts,
// "任务已暂停或取消。"; BadPackage for a damaged package, Final for a folder
// that cannot be written (no space, read-only, no permission).
RunResult<StagedMarkers> extract_package(const framework::App& app, GameDeliveryState& state, std::string_view task_id,
                                         const std::filesystem::path& package, const std::filesystem::path& install_dir,
                                         const CancelFlag& cancel_flag);

#ifdef VORNW_TESTING
// Replaces the free-space reader of the install folder (none: the file
// system's); for tests.
void set_free_space_for_testing(std::optional<std::uint64_t> bytes);
#endif

}  // namespace vornw::shell
