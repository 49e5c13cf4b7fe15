#include "shell/legacy_install/account_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/no_follow.h"
#include "shell/legacy_paths/legacy_db.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// The file's bytes when it is a regular file of sane size, read through a
// link too (dotfile managers link it): the text is only parsed, and what it
// names can only add protection. Nothing waits on a FIFO or opens a device.
std::optional<std::string> read_small_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kMaxUserDirsBytes) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The folders directly inside `parent` (links to folders too), as written.
std::vector<fs::path> child_folders(const fs::path& parent) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) out.push_back(it->path());
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The lines of xdg-user-dirs: XDG_<NAME>_DIR="$HOME/…" or "/…", a backslash
// quoting the next character.
std::vector<fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
  std::vector<fs::path> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("XDG_")) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !line.substr(0, eq).ends_with("_DIR")) continue;
    std::string_view quoted = trim(line.substr(eq + 1));
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') continue;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      value += quoted[i];
    }
    if (value == "$HOME") {
      out.push_back(home);
    } else if (value.starts_with("$HOME/")) {
      out.push_back(home / value.substr(6));
    } else if (value.starts_with("/")) {
      out.emplace_back(value);
    }
  }
  return out;
}

void add_home(std::vector<fs::path>& out, std::string_view home_text) {
  if (home_text.empty() || home_text.front() != '/') return;
  const fs::path home(home_text);
  out.push_back(home);
  for (const char* sub : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Public", "Templates",
                          ".config", ".local", ".local/share", ".cache"}) {
    out.push_back(home / sub);
  }
  if (auto text = read_small_file(home / ".config" / "user-dirs.dirs")) {
    for (auto& folder : parse_user_dirs(*text, home)) out.push_back(std::move(folder));
  }
}

// One look-up of the password database by name or by id.
std::optional<std::string> home_of(const char* name, std::optional<uid_t> uid) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = name ? ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                         : ::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (err != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::optional<uid_t> uid_from(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xfffffffful) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

std::vector<fs::path> account_folders(const AccountEnvironment& environment) {
  std::vector<std::string> homes;
  // Every account of the database, enumerated.
  std::vector<char> buffer(16 * 1024);
  ::setpwent();
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (err != 0 || !found) break;
    if (found->pw_dir) homes.emplace_back(found->pw_dir);
  }
  ::endpwent();
  // The person behind sudo or pkexec, also when the database cannot be enumerated.
  if (environment.sudo_user) {
    if (auto home = home_of(environment.sudo_user->c_str(), std::nullopt)) homes.push_back(std::move(*home));
  }
  for (const auto& id : {environment.sudo_uid, environment.pkexec_uid}) {
    if (auto uid = uid_from(id ? id->c_str() : nullptr)) {
      if (auto home = home_of(nullptr, uid)) homes.push_back(std::move(*home));
    }
  }
  if (environment.home) homes.push_back(*environment.home);

  std::vector<fs::path> out;
  std::set<fs::path> listed;
  for (const auto& home : homes) {
    if (home.empty() || home.front() != '/') continue;
    const fs::path path = fs::path(home).lexically_normal();
    if (listed.insert(path).second) add_home(out, home);
  }
  // Accounts the database does not list (a directory service that does not
  // enumerate, a home without a passwd line): every folder beside the homes,
  // in /home and in each listed home's parent. A folder there named after the
  // game that is no listed account's home is the game's, not a home.
  std::set<fs::path> parents{"/home"};
  for (const auto& home : listed) {
    fs::path parent = home.parent_path();
    if (home.has_filename() && parent != home && parent != "/") parents.insert(std::move(parent));
  }
  for (const auto& parent : parents) {
    for (const auto& folder : child_folders(parent)) {
      if (listed.contains(folder.lexically_normal()) || is_game_folder_name(folder)) continue;
      add_home(out, folder.string());
    }
  }
  return out;
}

}  // namespace vornw::shell
