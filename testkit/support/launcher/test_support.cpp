/*
 * Points the platform layer at one temporary program folder before the first test runs and deletes
 * it after the last; the folder is made on first request.
 */
#include "testkit/support/launcher/test_support.h"

#include "platform/known_folders.h"

namespace vornw::launcher::testing {
namespace {

class ProgramFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { platform::set_program_dir_for_testing(program_folder()); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(program_folder(), ec);
  }
};

// GoogleTest owns and deletes the environment, so nothing here may free it.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new ProgramFolderEnvironment);

}  // namespace

const std::filesystem::path& program_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornw-launcher-program-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

}  // namespace vornw::launcher::testing
