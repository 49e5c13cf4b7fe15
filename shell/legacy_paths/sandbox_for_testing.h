#pragma once
// Test helper: a temporary tree that stands in for the program folder and the
// known folders (program data, local and roaming application data, temporary),
// reachable by the unprivileged test user. Sets the program folder and the
// `ProgramData`, `LOCALAPPDATA`, `APPDATA`, `TEMP` variables, clears the
// VORNW_ variables the shell's folder functions read, and undoes it all.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace vornw::testing {

class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornw-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0777);
    for (const char* name : {"program", "programdata", "local", "roaming", "temp"}) {
      std::filesystem::create_directories(root_ / name);
      ::chmod((root_ / name).c_str(), 0777);
    }
    ::setenv("ProgramData", (root_ / "programdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
    ::setenv("TEMP", (root_ / "temp").c_str(), 1);
    for (const char* name : kClearedVariables) ::unsetenv(name);
    platform::set_program_dir_for_testing(program());
  }
  ~Sandbox() {
    platform::set_program_dir_for_testing(std::nullopt);
    for (const char* name : {"ProgramData", "LOCALAPPDATA", "APPDATA", "TEMP"}) ::unsetenv(name);
    for (const char* name : kClearedVariables) ::unsetenv(name);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path program() const { return root_ / "program"; }
  std::filesystem::path program_data() const { return root_ / "programdata"; }
  std::filesystem::path local() const { return root_ / "local"; }
  std::filesystem::path roaming() const { return root_ / "roaming"; }
  std::filesystem::path temp() const { return root_ / "temp"; }

  // Writes bytes to a file below the root (folders created, all reachable).
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static constexpr const char* kClearedVariables[] = {
      "VORNW_LOG_DIR", "VORNW_LEGACY_ARDENT_INSTALL_DIR", "VORNW_LEGACY_ARDENT_DOWNLOAD_DIR"};
  std::filesystem::path root_;
};

}  // namespace vornw::testing
