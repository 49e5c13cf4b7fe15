/*
 * Finds each folder by trying sources in a fixed order and taking the first that gives a path:
 * environment variables, then a fixed default or one below the home folder. The variable lookups
 * all go through env_path, with xdg_path adding its own condition. The program folder comes from
 * the running executable's link instead. Paths are only computed: no folder is created or checked
 * for existence.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env_settings.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> env_path(const char* name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

std::optional<fs::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // A missing account gives 0 with a null result, so both are tested. pw_dir points into buffer,
  // so the path must be copied out before the return.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

// An XDG variable counts only with an absolute path.
std::optional<fs::path> xdg_path(const char* name) {
  auto path = env_path(name);
  if (path && path->is_absolute()) return path;
  return std::nullopt;
}

#ifdef VORNW_TESTING
TestSeam<fs::path> program_dir_seam;
#endif

}  // namespace

std::optional<fs::path> program_data_dir() {
  if (auto dir = env_path("ProgramData")) return dir;
  return fs::path("/var/lib");
}

std::optional<fs::path> local_app_data_dir() {
  if (auto dir = env_path("LOCALAPPDATA")) return dir;
  if (auto dir = xdg_path("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir() {
  if (auto dir = env_path("APPDATA")) return dir;
  if (auto dir = xdg_path("XDG_CONFIG_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

fs::path temp_dir() {
  if (auto dir = env_path("TEMP")) return *dir;
  if (auto dir = env_path("TMPDIR")) return *dir;
  return "/tmp";
}

Result<fs::path> program_dir() {
#ifdef VORNW_TESTING
  if (auto dir = program_dir_seam.get()) return *std::move(dir);
#endif
  std::string target(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n < 0) return fail(sys_error_text(errno));
  // readlink adds no terminating null; its count alone says where the target ends.
  target.resize(static_cast<std::size_t>(n));
  // The kernel marks a replaced or removed executable this way.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app/run (deleted)" loses its last 10 characters and becomes "/opt/app/run". A target
  // that is nothing but the mark stays as it is.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  const fs::path exe(target);
  // A bare name has no parent, and "/" is its own parent; both are refused.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("解析程序安装目录失败。");
  return exe.parent_path();
}

#ifdef VORNW_TESTING
void set_program_dir_for_testing(std::optional<fs::path> dir) { program_dir_seam.set_for_testing(std::move(dir)); }
#endif

}  // namespace vornw::platform
