#pragma once
// Unpacking the game package (a ZIP, see zip_reader.h) into the install
// folder: the entries' targets kept inside the folder, the files written
// through platform/tree_writer.h, the free space checked first, the client's
// marker files held back until the install is recorded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "base/result.h"
#include "platform/tree_writer.h"
#include "shell/game_delivery/run_failure.h"
#include "shell/game_delivery/zip_reader.h"

namespace vornw::shell {

// The path's components (root as "\"), joined by "/", ASCII letters lower-cased.
std::string path_compare_key(const std::filesystem::path& path);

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
  friend RunResult<StagedMarkers> unpack_package(const std::filesystem::path&, const std::filesystem::path&,
                                                 Progress&);
};

// Unpacks the package into the install folder: every file is written under a
// temporary name and put in place after its size and CRC checks, except the
// client's marker files, which come back staged (see StagedMarkers). Reports
// (0, files) before the first entry and (files written, files) after each
// entry; asks whether to stop before each entry. Errors: the texts of the
// steps (see the .cpp and zip_reader.h), a report's text, kTaskCancelledText
// (Cancelled); BadPackage for a damaged package, Final for a folder that
// cannot be written (no space, read-only, no permission).
RunResult<StagedMarkers> unpack_package(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                                        Progress& progress);

// The kind of run failure a ZIP failure is: the package is dropped when it is
// damaged or cannot be read, a write that cannot succeed ends the task.
FailureKind run_failure_kind(const ZipFailure& failure);

#ifdef VORNW_TESTING
// Replaces the free-space reader of the install folder (none: the file
// system's); for tests.
void set_free_space_for_testing(std::optional<std::uint64_t> bytes);
#endif

}  // namespace vornw::shell
