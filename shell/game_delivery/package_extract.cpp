/*
 * Reads the whole ZIP directory, holds the declared sizes against the free space, then walks the
 * entries in order: each has its method and path checked, gets its folder from the tree writer and
 * is decompressed into a temporary file. Ordinary files are placed at once, while marker files
 * move into a StagedMarkers that the caller has to place later. The first failure ends the run
 * with a kind that tells the caller how to go on. Files already placed then stay, and staged ones
 * go with the object.
 */
#include "shell/game_delivery/package_extract.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/utf.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif
#include "platform/no_follow.h"
#include "shell/legacy_paths/legacy_db.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

#ifdef VORNW_TESTING
TestSeam<std::uint64_t> free_space_seam;
#endif

// None means the file system gave no answer; unpack_package then goes on without the space check.
std::optional<std::uint64_t> free_space(const fs::path& folder) {
#ifdef VORNW_TESTING
  if (auto bytes = free_space_seam.get()) return bytes;
#endif
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail is the number of blocks open to unprivileged users, counted in units of f_frsize. The
  // cast comes first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Whether the entry is one of the files whose presence marks an installed client.
bool is_marker_file(std::string_view path) {
  // Any ASCII case is held back, so "Launcher.EXE" is staged too, although completes_game_folder
  // asks for the two .exe names exactly.
  const std::string lower = ascii_lower(path);
  return lower == "ardent.exe" || lower == "launcher.exe" || lower == "config/serverlist.ini";
}

// Stays at 4294967295 instead of wrapping to 0, so a count never falls back.
std::uint32_t saturating_add_one(std::uint32_t n) { return n < std::numeric_limits<std::uint32_t>::max() ? n + 1 : n; }

}  // namespace

// A written file waiting under its temporary name.
struct StagedMarkers::Item {
  platform::PendingFile file;
  fs::path target;
  std::string entry_path;  // as normalised from the package
};

// The key is for comparing only, not for opening: "/Games/Ardent/" and "/games/ardent" both become
// "\/games/ardent". A ".." part is kept as text and not resolved.
std::string path_compare_key(const fs::path& path) {
  std::string key;
  bool first = true;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text == "/") text = "\\";
    if (text.empty()) continue;  // the empty name a trailing separator leaves
    if (!first) key += '/';
    key += ascii_lower(text);
    first = false;
  }
  return key;
}

FailureKind run_failure_kind(const ZipFailure& failure) {
  switch (failure.kind) {
    case ZipFailureKind::damaged:
    case ZipFailureKind::unreadable: return FailureKind::BadPackage;
    case ZipFailureKind::sink: return write_failure_kind(failure.error);
    // Lacking resources says nothing against the package, so the task may try again.
    case ZipFailureKind::resource: break;
  }
  return FailureKind::Retry;
}

// These are defaulted here and not in the header because the vector needs the complete Item to
// move or destroy its elements, and the header only declares it.
StagedMarkers::StagedMarkers() = default;
StagedMarkers::StagedMarkers(StagedMarkers&&) noexcept = default;
StagedMarkers& StagedMarkers::operator=(StagedMarkers&&) noexcept = default;
StagedMarkers::~StagedMarkers() = default;

void StagedMarkers::add(Item item) { items_.push_back(std::move(item)); }

// Each of the three files counts when it is staged or already on disk, so an earlier install can
// supply the ones this package lacks.
bool StagedMarkers::completes_game_folder() const {
  // The names as is_legacy_install_dir asks for them: Ardent.exe and
  // launcher.exe exactly, Config/serverlist.ini in any ASCII case.
  const auto staged = [&](auto matches) {
    for (const auto& item : items_) {
      // A placed item is passed over, since the look at the disk finds it from then on.
      if (!item.file.placed() && matches(item.entry_path)) return true;
    }
    return false;
  };
  // Passing ec keeps is_regular_file from throwing; a file that cannot be examined counts as
  // absent.
  std::error_code ec;
  const bool ardent = staged([](const std::string& p) { return p == "Ardent.exe"; }) ||
                      fs::is_regular_file(install_dir_ / "Ardent.exe", ec);
  const bool launcher = staged([](const std::string& p) { return p == "launcher.exe"; }) ||
                        fs::is_regular_file(install_dir_ / "launcher.exe", ec);
  bool server_list = staged([](const std::string& p) { return ascii_lower(p) == "config/serverlist.ini"; });
  if (!server_list) {
    // Folder and file are looked up one level at a time, because either name may be in another
    // case on disk, such as "config/ServerList.ini".
    auto config = find_child_ignore_case(install_dir_, "Config", true);
    server_list = config && find_child_ignore_case(*config, "serverlist.ini", false);
  }
  return ardent && launcher && server_list;
}

std::optional<fs::path> StagedMarkers::staged_path(std::string_view entry_path) const {
  for (const auto& item : items_) {
    if (!item.file.placed() && ascii_iequals(item.entry_path, entry_path)) {
      // The temporary file lies in the same folder as its target.
      return item.target.parent_path() / item.file.temp_name();
    }
  }
  return std::nullopt;
}

// Goes in the order the markers were added and stops at the first failure, so the earlier ones may
// already be under their own names while the rest are still staged.
RunStatus StagedMarkers::place() {
  for (auto& item : items_) {
    if (auto placed = item.file.place(); !placed) {
      return fail_as(write_failure_kind(placed.error()),
                     fmt::format("创建文件失败 {}: {}", item.target.string(), sys_error_text(placed.error())));
    }
  }
  return {};
}

#ifdef VORNW_TESTING
void set_free_space_for_testing(std::optional<std::uint64_t> bytes) { free_space_seam.set_for_testing(bytes); }
#endif

RunResult<StagedMarkers> unpack_package(const fs::path& package, const fs::path& install_dir, Progress& progress) {
  const auto bad_package = [](std::string text) { return fail_as(FailureKind::BadPackage, std::move(text)); };
  const auto zip_failure = [](ZipFailure failure) { return fail_as(run_failure_kind(failure), std::move(failure.text)); };
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  // A plain file at that path has to fail here, even if create_directories reported no error.
  if (!ec && !fs::is_directory(install_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return fail_as(write_failure_kind(ec.value()),
                   fmt::format("创建解压目录失败 {}: {}", install_dir.string(), sys_error_text(ec.value())));
  }
  // A package that cannot be opened is not known to be damaged; one that
  // opens and does not read as a ZIP is.
  platform::UniqueFd pkg(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!pkg) return fail(fmt::format("打开安装包失败 {}: {}", package.string(), sys_error_text(errno)));
  // The directory is read in full before the first write, so a broken one leaves no file in the
  // install folder.
  auto entries = read_zip_directory(package);
  if (!entries) return bad_package(std::move(entries.error().text));

  std::uint32_t files = 0;
  std::uint64_t declared = 0;
  for (const auto& e : *entries) {
    if (e.directory) continue;
    files = saturating_add_one(files);
    // The comparison comes before the addition because a wrapped sum could be small and pass the
    // space check. With 10 left below the maximum, an entry of 11 pins the sum at the maximum.
    declared = e.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - declared
                   ? std::numeric_limits<std::uint64_t>::max()
                   : declared + e.uncompressed_size;
  }
  // A package that fits exactly passes. Space held by files about to be replaced is not credited.
  if (auto space = free_space(install_dir); space && declared > *space) {
    return fail_as(FailureKind::Final,
                   fmt::format("安装目录磁盘空间不足，解压需要 {} 字节，可用 {} 字节。", declared, *space));
  }
  if (auto announced = progress.report(0, files); !announced) return fail(announced.error());

  (void)::posix_fadvise(pkg.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // entries lie in directory order
  auto tree = platform::TreeWriter::open(install_dir);
  if (!tree) {
    return fail_as(write_failure_kind(tree.error()),
                   fmt::format("创建解压目录失败 {}: {}", install_dir.string(), sys_error_text(tree.error())));
  }

  const std::string root_key = path_compare_key(install_dir);
  ZipEntryReader reader(pkg.get());
  StagedMarkers markers;  // dropped (their files removed) on every early return
  markers.install_dir_ = install_dir;
  // Sorts a tree failure by its cause: a link or a file in place of a parent folder is blamed on
  // the package, anything else on the file system through its error number.
  const auto tree_failure = [&](const platform::TreeFailure& failure, const ZipEntry& entry,
                                const fs::path& target) -> std::unexpected<RunFailure> {
    using Kind = platform::FolderChainFailure::Kind;
    if (failure.step == platform::TreeFailure::Step::file) {
      return fail_as(write_failure_kind(failure.error),
                     fmt::format("创建文件失败 {}: {}", target.string(), sys_error_text(failure.error)));
    }
    if (failure.kind == Kind::link) return bad_package(fmt::format("ZIP 条目路径越界：{}", entry.path));
    if (failure.kind == Kind::file) return bad_package(fmt::format("ZIP 条目路径中的上级目录已是文件：{}", entry.path));
    // For a file entry the folder that failed is the parent, so the message names that one.
    const fs::path folder = entry.directory ? target : target.parent_path();
    return fail_as(write_failure_kind(failure.error),
                   fmt::format("创建目录失败 {}: {}", folder.string(), sys_error_text(failure.error)));
  };
  std::uint32_t written = 0;

  for (const auto& entry : *entries) {
    // Asked between entries only, so a large file is finished before a stop takes effect.
    if (progress.stop_requested()) return cancelled_failure();
    // In the ZIP format 0 is stored and 8 is deflate. Entries before the refused one have already
    // been written.
    if (entry.method != 0 && entry.method != 8) {
      return bad_package(fmt::format("不支持的 ZIP 压缩方式 {}：{}", entry.method, entry.path));
    }
    const fs::path target = install_dir / entry.path;
    const std::string key = path_compare_key(target);
    // The added "/" keeps a neighbour out: with the root "\/d/game", "\/d/game2/x" starts with the
    // root key but not with "\/d/game/". Equality admits an entry that names the root itself.
    if (key != root_key && !key.starts_with(root_key + "/")) {
      return bad_package(fmt::format("ZIP 条目路径越界：{}", entry.path));
    }
    const auto parts = split_entry_path(entry.path);
    if (entry.directory) {
      if (auto made = tree->make_folders(parts); !made) return tree_failure(made.error(), entry, target);
    } else {
      // A file entry needs at least one part, or size() - 1 would wrap. The last part is the
      // file's name, the ones before it are its folders.
      const std::span<const std::string> folder(parts.data(), parts.size() - 1);
      auto dir = tree->open_folder(folder);
      if (!dir) return tree_failure(dir.error(), entry, target);
      // The local header has name and extra lengths of its own, which may differ from the
      // directory's, so the start of the data is found from the package.
      auto data_at = zip_entry_data_offset(pkg.get(), entry);
      if (!data_at) return zip_failure(std::move(data_at.error()));
      // The folder handle is moved into the call, so dir must not be used after it.
      auto file = platform::TreeWriter::create_file(std::move(*dir), parts.back());
      if (!file) return tree_failure(file.error(), entry, target);
      auto copied = reader.read(entry, *data_at, [&](const unsigned char* data, std::size_t size) {
        return file->write(data, size);
      });
      if (!copied) return zip_failure(std::move(copied.error()));
      // Set while the file still has its temporary name, so it never appears under its own name
      // without them.
      if (entry.unix_mode) file->add_execute_bits(*entry.unix_mode);
      file->close();
      if (is_marker_file(entry.path)) {
        markers.add(StagedMarkers::Item{std::move(*file), target, entry.path});
      } else if (auto placed = file->place(); !placed) {
        return fail_as(write_failure_kind(placed.error()),
                       fmt::format("创建文件失败 {}: {}", target.string(), sys_error_text(placed.error())));
      }
      // A staged marker counts as written, so the count reaches the total before the markers are
      // placed.
      written = saturating_add_one(written);
    }
    if (auto reported = progress.report(written, files); !reported) return fail(reported.error());
  }
  return markers;
}

}  // namespace vornw::shell
