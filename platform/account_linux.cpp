/*
 * Looks up accounts, drops root's rights to one of them, and prepares the folders, display cookie
 * and variables for a session of that account. Lookups by uid and by name share one routine that
 * copies the password entry and adds the groups. The session part first opens the accounts folder
 * that root alone may write, then makes the account's folder in it and works below through
 * descriptors, so a path swapped in between has no effect on those steps. The drop is a separate,
 * one-way step whose order matters, as each change removes rights that an earlier one needed.
 */
#include "platform/account.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/no_follow.h"
#include "platform/process.h"

namespace vornw::platform {
namespace fs = std::filesystem;

namespace {

// The steps below the program data folder; accounts_folder spells the same path again for its
// messages and its result.
constexpr const char* kAccountsParts[] = {"Vorn.net", "accounts"};

std::string not_found(std::string_view what) { return fmt::format("找不到账户：{}", what); }

// A null name or home becomes an empty text; an empty home later makes the session use a folder of
// its own.
Result<Account> account_from_entry(const passwd& entry) {
  Account account;
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.name = entry.pw_name ? entry.pw_name : "";
  account.home = entry.pw_dir ? entry.pw_dir : "";
  int count = 16;
  for (int round = 0; round < 8; ++round) {
    account.groups.assign(static_cast<std::size_t>(count), 0);
    int found = count;
    // When the array is too small the call returns -1 and puts the needed count in `found`: with
    // 40 groups the first round fails at 16 and the second fits exactly.
    if (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &found) >= 0) {
      account.groups.resize(static_cast<std::size_t>(found));
      return account;
    }
    // If no larger count was reported, the size doubles, so each round still has more room.
    count = found > count ? found : count * 2;
  }
  // After eight rounds the account keeps its primary group alone, which gives it fewer rights
  // rather than a cut-off list.
  account.groups = {account.gid};
  return account;
}

// `lookup` is getpwuid_r or getpwnam_r with its key bound. The texts of `entry` lie in `buffer`,
// so the Account has to be built before this function returns.
template <class Lookup>
Result<Account> look_up(Lookup lookup, std::string_view what) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 16 KiB up to 1 MiB; an entry that does not fit even then is reported
    // as not found.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry gives rc 0 with a null `found`, so both have to be tested.
    if (rc != 0 || !found) return fail(not_found(what));
    return account_from_entry(entry);
  }
}

// A folder `name` below `dir` that belongs to the account and only it can
// enter: made when missing (mode 0700, then given to the account), taken as
// it is when it is the account's already; never through a link.
Result<UniqueFd> own_folder_at(int dir, const char* name, const Account& account, const fs::path& shown) {
  // An existing entry is no error yet; what it is and whose it is gets checked on the opened
  // descriptor.
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("{}: {}", shown.string(), sys_error_text(errno)));
  }
  auto folder = open_folder_at(dir, name);
  if (!folder) return fail(fmt::format("{}: {}", shown.string(), sys_error_text(folder.error())));
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return fail(fmt::format("{}: {}", shown.string(), sys_error_text(errno)));
  // Root as owner means that the folder was just made, or that an earlier run stopped before
  // handing it over.
  if (st.st_uid == 0 && ::fchown(folder->get(), account.uid, account.gid) != 0) {
    return fail(fmt::format("{}: {}", shown.string(), sys_error_text(errno)));
  }
  // `st` still shows the owner from before the fchown, hence the exception for uid 0.
  if (st.st_uid != 0 && st.st_uid != account.uid) {
    return fail(fmt::format("{}: 属于另一个账户", shown.string()));
  }
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->get(), 0700) != 0) {
    return fail(fmt::format("{}: {}", shown.string(), sys_error_text(errno)));
  }
  return std::move(*folder);
}

// The folder of every account's own folders: root's, written by root alone.
Result<std::pair<UniqueFd, fs::path>> accounts_folder() {
  const auto data = program_data_dir();
  if (!data || !data->is_absolute()) return fail("ProgramData: 不是绝对路径");
  std::vector<std::string> parts;
  for (const auto& part : data->relative_path()) {
    // relative_path drops the leading slash, and a trailing one leaves an empty part that is
    // skipped: /var/lib/ gives "var" and "lib", then the two fixed parts follow.
    if (!part.empty()) parts.push_back(part.string());
  }
  for (const char* part : kAccountsParts) parts.emplace_back(part);
  const fs::path shown = *data / "Vorn.net" / "accounts";
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(fmt::format("/: {}", sys_error_text(errno)));
  auto folder = open_folder_chain(root.get(), parts, true);
  if (!folder) {
    // A failure that is not a system error is shown with the text of ELOOP.
    const int err = folder.error().kind == FolderChainFailure::Kind::system ? folder.error().error : ELOOP;
    return fail(fmt::format("{}: {}", shown.string(), sys_error_text(err)));
  }
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return fail(fmt::format("{}: {}", shown.string(), sys_error_text(errno)));
  // 022 are the write bits of group and others: 0755 passes, 0775 is refused.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return fail(fmt::format("{}: 不是只有管理员可写的目录", shown.string()));
  return std::pair{std::move(*folder), shown};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// xauth's numeric form of entries ("0100 0002 766d 0002 3737 …": the family,
// then length and bytes of the address, number, name and data) in the binary
// form of an authority file. None when a line does not read.
std::optional<std::string> numeric_to_authority(std::string_view text) {
  // Lengths in an authority file are two bytes, high byte first, just as the hex digits stand, so
  // each field is converted in place: "0002 3737" becomes the bytes 00 02 37 37. Whatever was
  // gathered is dropped when a later line does not read.
  std::string out;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    // The last line may lack its newline.
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\r')) ++at;
      std::size_t end = at;
      while (end < line.size() && line[end] != ' ' && line[end] != '\r') ++end;
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end;
    }
    if (fields.empty()) continue;
    // One family and four pairs of length and value make nine; blank lines were passed over above.
    if (fields.size() != 9) return std::nullopt;
    // Appends as it reads, so after a false return `to` may hold part of the field; each caller
    // then gives up the whole result.
    auto bytes = [](std::string_view hex, std::string& to) {
      if (hex.size() % 2 != 0) return false;
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        to.push_back(static_cast<char>(hi * 16 + lo));
      }
      return true;
    };
    if (fields[0].size() != 4 || !bytes(fields[0], out)) return std::nullopt;
    for (int f = 0; f < 4; ++f) {
      // Pair 0 is fields 1 and 2, pair 3 is fields 7 and 8.
      const std::string_view length = fields[1 + 2 * f];
      const std::string_view value = fields[2 + 2 * f];
      unsigned n = 0;
      // The length counts bytes, each written as two digits: 0002 asks for four. from_chars stops
      // at a bad digit without an error, so "02g0" reads as 2 here and is refused by bytes()
      // below.
      if (length.size() != 4 || std::from_chars(length.data(), length.data() + 4, n, 16).ec != std::errc{} ||
          value.size() != 2u * n) {
        return std::nullopt;
      }
      if (!bytes(length, out) || !bytes(value, out)) return std::nullopt;
    }
  }
  return out;
}

// Our cookie for `display`, as an authority file's bytes; none without one.
std::optional<std::string> display_cookie(const std::string& display) {
  fs::path source;
  // A variable that is set but empty counts as unset.
  if (const char* set = std::getenv("XAUTHORITY"); set && *set) {
    source = set;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    source = fs::path(home) / ".Xauthority";
  } else {
    return std::nullopt;
  }
  const auto xauth = find_program("xauth");
  if (!xauth) return std::nullopt;
  ProcessOptions options;
  options.program = *xauth;
  // -i ignores locks on the authority file, -f names it, and nextract with "-" prints the entries
  // in numeric form on the standard output.
  options.args = {"-i", "-f", source.string(), "nextract", "-", display};
  options.output_limit = 1 << 16;
  auto ran = run_process(options, std::chrono::seconds(10));
  // Any failure counts as having no cookie, so the session is still prepared, without XAUTHORITY.
  if (!ran || ran->exit_code != 0 || ran->out.empty()) return std::nullopt;
  auto bytes = numeric_to_authority(ran->out);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Writes `bytes` as `name` in `dir` (a folder of root's), mode 0600, owned by
// the account: a temporary file made without following anything, renamed over.
Status write_owned_file(int dir, const std::string& name, const std::string& bytes, const Account& account,
                        const fs::path& shown) {
  // The pid keeps two processes that write the same cookie apart: ".1000.xauth.4321.tmp".
  const std::string temporary = fmt::format(".{}.{}.tmp", name, ::getpid());
  ::unlinkat(dir, temporary.c_str(), 0);
  // O_EXCL makes the call fail if the name exists again after the unlink, so the bytes go only
  // into a file made here.
  UniqueFd out(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(fmt::format("{}: {}", shown.string(), sys_error_text(errno)));
  auto drop_temporary = [&] { ::unlinkat(dir, temporary.c_str(), 0); };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      drop_temporary();
      return fail(fmt::format("{}: {}", shown.string(), sys_error_text(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The order matters: owner, data on disk and a good close come before the rename, so the final
  // name never shows a partial file or one that is still root's.
  if (::fchown(out.get(), account.uid, account.gid) != 0 || ::fsync(out.get()) != 0 || out.close_checked() != 0 ||
      ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    // Saved first, because the unlink in drop_temporary may change errno.
    const int err = errno;
    drop_temporary();
    return fail(fmt::format("{}: {}", shown.string(), sys_error_text(err)));
  }
  return {};
}

// Follows links, unlike the folders made here. With `private_only` any right for group or others
// refuses the folder: 0700 passes, 0750 does not.
bool owned_folder(const fs::path& path, uid_t uid, bool private_only) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  return !private_only || (st.st_mode & 077) == 0;
}

}  // namespace

Result<Account> account_of_uid(uid_t uid) {
  return look_up([uid](passwd* entry, char* buffer, std::size_t size,
                       passwd** found) { return ::getpwuid_r(uid, entry, buffer, size, found); },
                 std::to_string(uid));
}

Result<Account> account_named(std::string_view name_or_uid) {
  const std::string text(name_or_uid);
  if (text.empty()) return fail(not_found(text));
  unsigned long uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole text must be digits, so "1000abc" is looked up as a name. 0xffffffff is left out
  // because the set*id calls read it as "leave unchanged". A number in range is never tried as a
  // name.
  if (ec == std::errc{} && end == text.data() + text.size() && uid <= 0xfffffffeUL) {
    auto account = account_of_uid(static_cast<uid_t>(uid));
    // Reports the text as it was given: "01000" stays so, where the inner error would say 1000.
    if (!account) return fail(not_found(text));
    return account;
  }
  return look_up([&text](passwd* entry, char* buffer, std::size_t size,
                         passwd** found) { return ::getpwnam_r(text.c_str(), entry, buffer, size, found); },
                 text);
}

// Uses system calls directly, since glibc's wrappers for the ids try to reach every thread of the
// process, which a cloned child must not do.
int drop_to_account_raw(uid_t uid, gid_t gid, const gid_t* groups, std::size_t group_count) noexcept {
  if (uid == 0) return EINVAL;
  // The ambient and bounding sets go first: emptying the bounding set needs
  // CAP_SETPCAP, which the change of uid takes away.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;  // past the kernel's last capability
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
  }
  // Groups and gid come before the uid, as changing them needs rights that are lost with root's
  // uid.
  if (::syscall(SYS_setgroups, group_count, groups) != 0) return errno;
  if (::syscall(SYS_setresgid, gid, gid, gid) != 0) return errno;
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) return errno;
  // Version 3 splits the sets into two 32-bit words, hence the array; all zero clears the
  // effective, permitted and inheritable sets. Pid 0 means the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  // From here on an exec gains nothing from setuid bits or file capabilities.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // Nothing of root's may be left to take back.
  if (::syscall(SYS_setresuid, 0, 0, 0) == 0) return EPERM;
  // The saved ids are compared too, because a saved uid of 0 would let the process return to root.
  uid_t r = 0, e = 0, s = 0;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return EPERM;
  gid_t gr = 0, ge = 0, gs = 0;
  if (::getresgid(&gr, &ge, &gs) != 0 || gr != gid || ge != gid || gs != gid) return EPERM;
  return 0;
}

Status drop_to_account(const Account& account) {
  const int err = drop_to_account_raw(account.uid, account.gid, account.groups.data(), account.groups.size());
  if (err != 0) return fail(sys_error_text(err));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> account_session_environment(const Account& account) {
  if (account.uid == 0) return fail(fmt::format("{}: {}", account.name, sys_error_text(EINVAL)));
  auto accounts = accounts_folder();
  if (!accounts) return fail(accounts.error());
  const auto& [accounts_fd, accounts_path] = *accounts;
  const std::string uid_name = std::to_string(account.uid);
  const fs::path own_path = accounts_path / uid_name;
  // For uid 1000 this is <accounts>/1000; the folders made by own_sub lie in it.
  auto own = own_folder_at(accounts_fd.get(), uid_name.c_str(), account, own_path);
  if (!own) return fail(own.error());

  std::vector<std::pair<std::string, std::string>> env;
  // Makes a folder only when called, so "home" and "runtime" appear just for accounts that lack a
  // usable one.
  auto own_sub = [&](const char* name) -> Result<std::string> {
    auto folder = own_folder_at(own->get(), name, account, own_path / name);
    if (!folder) return fail(folder.error());
    return (own_path / name).string();
  };

  const fs::path run_user = fs::path("/run/user") / uid_name;
  // A home that others may read is accepted, as only the owner is checked; the runtime folder
  // below must be private too.
  if (!account.home.empty() && account.home.is_absolute() && owned_folder(account.home, account.uid, false)) {
    env.emplace_back("HOME", account.home.string());
  } else {
    auto home = own_sub("home");
    if (!home) return fail(home.error());
    env.emplace_back("HOME", *home);
  }
  if (owned_folder(run_user, account.uid, true)) {
    env.emplace_back("XDG_RUNTIME_DIR", run_user.string());
  } else {
    auto runtime = own_sub("runtime");
    if (!runtime) return fail(runtime.error());
    env.emplace_back("XDG_RUNTIME_DIR", *runtime);
  }
  auto cache = own_sub("cache");
  if (!cache) return fail(cache.error());
  env.emplace_back("XDG_CACHE_HOME", *cache);

  struct stat bus {};
  const fs::path bus_path = run_user / "bus";
  // lstat looks at the entry itself, so a link to a socket is not accepted.
  if (::lstat(bus_path.c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode) && bus.st_uid == account.uid) {
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path.string());
  }

  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    env.emplace_back("DISPLAY", display);
    if (auto cookie = display_cookie(display)) {
      // Lies beside the account's folder: "1000.xauth" next to "1000".
      const std::string name = uid_name + ".xauth";
      // A cookie that was found but cannot be written fails the whole call, unlike one that was
      // not found.
      if (auto written = write_owned_file(accounts_fd.get(), name, *cookie, account, accounts_path / name); !written) {
        return fail(written.error());
      }
      env.emplace_back("XAUTHORITY", (accounts_path / name).string());
    }
  }
  return env;
}

}  // namespace vornw::platform
