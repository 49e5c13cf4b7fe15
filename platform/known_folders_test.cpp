/*
 * Checks the order in which the folder lookups fall back, by taking variables away step by step
 * within one test, and compares the program folder with the process's own executable link.
 * EnvScope puts the environment back at the end of its scope, so other tests in the process are
 * not affected.
 */
#include "platform/known_folders.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them after.
class EnvScope {
 public:
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      // No saved value means the variable did not exist before, so it is removed rather than set
      // to an empty text.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    // Only the first change of a name is recorded. TEMP is set to "/data/temp" and then to "";
    // saving again would restore "/data/temp" instead of the value from before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied because setenv may invalidate the pointer getenv gave.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolders, VariablesFirstThenLinuxDefaults) {
  EnvScope env;
  env.set("HOME", "/home/player");
  env.set("ProgramData", "/data/pd");
  env.set("LOCALAPPDATA", "/data/local");
  env.set("APPDATA", "/data/roaming");
  env.set("TEMP", "/data/temp");
  // The lower-ranked variables are set too, so the checks below prove precedence and not just that
  // a value is read.
  env.set("XDG_DATA_HOME", "/xdg/data");
  env.set("XDG_CONFIG_HOME", "/xdg/config");
  env.set("TMPDIR", "/xdg/tmp");
  EXPECT_EQ(program_data_dir(), fs::path("/data/pd"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/data/local"));
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/data/roaming"));
  EXPECT_EQ(temp_dir(), fs::path("/data/temp"));

  // Empty variables count as unset.
  env.set("ProgramData", "");
  env.set("LOCALAPPDATA", nullptr);
  env.set("APPDATA", nullptr);
  env.set("TEMP", "");
  EXPECT_EQ(program_data_dir(), fs::path("/var/lib"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/xdg/data"));
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/xdg/config"));
  EXPECT_EQ(temp_dir(), fs::path("/xdg/tmp"));

  // A relative XDG path is ignored, as the XDG rules say.
  env.set("XDG_DATA_HOME", "relative/data");
  // One XDG variable is relative and the other unset; both must lead to the HOME set above,
  // whatever account runs the test.
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/player/.local/share"));
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/home/player/.config"));
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST(KnownFolders, ProgramDirIsTheExecutablesFolder) {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const fs::path exe(std::string(buffer, static_cast<std::size_t>(n)));
  auto dir = program_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, exe.parent_path());

  set_program_dir_for_testing(fs::path("/opt/vornw"));
  EXPECT_EQ(program_dir().value(), fs::path("/opt/vornw"));
  // The override lasts beyond one call, so it is taken off here, and the last check shows that the
  // real link is read again.
  set_program_dir_for_testing(std::nullopt);
  EXPECT_EQ(program_dir().value(), exe.parent_path());
}

}  // namespace
}  // namespace vornw::platform
