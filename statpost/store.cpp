#include "statpost/store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"
#include "base/hex.h"
#include "base/utf.h"
#include "platform/file_lock.h"
#include "platform/guid.h"
#include "platform/known_folders.h"
#include "platform/profile.h"
#include "platform/stale_temporaries.h"

namespace vornw::statpost {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::u16string_view kFenwickSection = u"FENWICKDATA";
constexpr std::u16string_view kVornNetSection = u"VornNet";
constexpr std::u16string_view kDataKey = u"DATA";
constexpr std::u16string_view kCorruptDataKey = u"DATA_CORRUPT";

// Creates the file's folder when it is missing; only that one level.
void ensure_folder_of(const fs::path& file) {
  const fs::path folder = file.parent_path();
  std::error_code ec;
  if (folder.empty() || fs::exists(folder, ec)) return;
  fs::create_directory(folder, ec);
}

// Runs a read-change-write of a file that other processes share under the
// file's sidecar lock, so that no process loses another's change. Without the
// lock (an unwritable folder, a holder that keeps it past the wait) the step
// still runs: the state in memory matters more than the file.
template <class Step>
auto under_file_lock(const fs::path& file, Step&& step) {
  if (file.empty()) return step();
  ensure_folder_of(file);
  [[maybe_unused]] auto lock = platform::lock_sidecar(file);
  return step();
}

bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- CIniFile ----

CIniFile::CIniFile(fs::path path, bool unicode_when_new, unsigned new_file_mode)
    : path_(std::move(path)), unicode_when_new_(unicode_when_new), new_file_mode_(new_file_mode) {}

CIniFile::~CIniFile() = default;

std::u16string CIniFile::GetString(std::u16string_view section, std::u16string_view key) const {
  // What a buffer doubled until the value fits reads, in one read.
  return utf8_to_utf16(GetText(section, key));
}

std::string CIniFile::GetText(std::u16string_view section, std::u16string_view key) const {
  if (path_.empty()) return {};
  return platform::get_private_profile_value(utf16_to_utf8(section), utf16_to_utf8(key), path_);
}

void CIniFile::SetString(std::u16string_view section, std::u16string_view key,
                         std::u16string_view value) const {
  (void)WriteString(section, key, value);
}

Status CIniFile::WriteString(std::u16string_view section, std::u16string_view key,
                             std::u16string_view value) const {
  return WriteText(section, key, utf16_to_utf8(value));
}

Status CIniFile::WriteText(std::u16string_view section, std::u16string_view key, std::string_view value) const {
  if (path_.empty()) return {};
  ensure_folder_of(path_);
  std::error_code ec;
  // Whatever stands in the file's place (a link too) is not a new file.
  if (unicode_when_new_ && !fs::exists(fs::symlink_status(path_, ec))) {
    // A new file starts as UTF-16LE; the profile functions keep that form.
    if (auto made = platform::write_file_atomic(path_, std::string_view("\xFF\xFE", 2), new_file_mode_); !made) {
      return made;
    }
  }
  return platform::write_private_profile_string(utf16_to_utf8(section), utf16_to_utf8(key), value, path_,
                                                new_file_mode_);
}

// ---- free routines ----

std::u16string NarrowToWide(std::string_view text) {
  if (!is_valid_utf8(text)) throw std::runtime_error("Encountered an invalid multibyte sequence.");
  return utf8_to_utf16(text);
}

std::string WideToNarrow(std::u16string_view text) {
  if (!is_valid_utf16(text)) throw std::runtime_error("wcstombs failed");
  return utf16_to_utf8(text);
}

std::u16string NewRandomId() {
  unsigned char bytes[17];
  platform::random_bytes(bytes, sizeof bytes);
  static constexpr char kVariant[] = "89ab";
  std::u16string id;
  id.reserve(32);
  for (int i = 0; i < 16; ++i) {
    const unsigned g = bytes[i] % 255u;
    if (i == 6) {
      id.push_back(u'4');
      id.push_back(static_cast<char16_t>(kHexDigits[g % 15u]));
    } else if (i == 8) {
      id.push_back(static_cast<char16_t>(kVariant[bytes[16] % 4u]));
      id.push_back(static_cast<char16_t>(kHexDigits[g % 15u]));
    } else {
      id.push_back(static_cast<char16_t>(kHexDigits[g >> 4]));
      id.push_back(static_cast<char16_t>(kHexDigits[g & 0x0f]));
    }
  }
  return id;
}

std::string MakeClientTimeText() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  const long millis = now.tv_nsec / 1000000;
  tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03d}", text, millis);
}

std::optional<fs::path> ProgramDataFolder() {
  auto folder = platform::program_data_dir();
  if (!folder || folder->empty()) return std::nullopt;
  fs::path path = *folder;
  // Without a trailing separator.
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

fs::path FailedEventsPath(const fs::path& folder) { return folder / "fwreport" / "data.db"; }
fs::path UserCachePath(const fs::path& folder) { return folder / "fwreport" / "usercache.db"; }
fs::path VornnetDbPath(const fs::path& folder) { return folder / "Vorn.net" / "Vornnet.db"; }

std::u16string ReadOrCreateDeviceGuid(const fs::path& vornnet_db) {
  if (vornnet_db.empty()) return NewRandomId();
  CIniFile db(vornnet_db);
  // A recorded id is only read: a reader never waits for another program's
  // lock (the file is replaced whole, so a read sees one writer's text).
  if (std::u16string guid = db.GetString(kVornNetSection, u"GUID"); !guid.empty()) return guid;
  // Other programs read, change and write the database too: take turns.
  return under_file_lock(vornnet_db, [&] {
    std::u16string guid = db.GetString(kVornNetSection, u"GUID");
    if (!guid.empty()) return guid;
    guid = NewRandomId();
    db.SetString(kVornNetSection, u"GUID", guid);
    return guid;
  });
}

// ---- UserCache ----

void UserCache::Load(const fs::path& path, const fs::path& vornnet_db) {
  file_path = path;
  under_file_lock(file_path, [&] { load_locked(vornnet_db); });
}

void UserCache::load_locked(const fs::path& vornnet_db) {
  const CIniFile ini(file_path, /*unicode_when_new=*/true, platform::kPrivateFileMode);
  cached_guid = ini.GetString(kFenwickSection, u"GUID");
  if (cached_guid.empty()) {
    cached_guid = ReadOrCreateDeviceGuid(vornnet_db);
    ini.SetString(kFenwickSection, u"GUID", cached_guid);
  }
  const std::pair<std::u16string_view, std::u16string*> rest[] = {
      {u"ACCID", &cached_accid}, {u"APPID", &cached_appid}, {u"PUBPROP", &cached_pubprop}};
  for (auto [key, member] : rest) {
    *member = ini.GetString(kFenwickSection, key);
    if (member->empty()) ini.SetString(kFenwickSection, key, u"");
  }
}

void UserCache::Save() const {
  const CIniFile ini(file_path, /*unicode_when_new=*/true, platform::kPrivateFileMode);
  under_file_lock(file_path, [&] {
    ini.SetString(kFenwickSection, u"GUID", cached_guid);
    ini.SetString(kFenwickSection, u"ACCID", cached_accid);
    ini.SetString(kFenwickSection, u"APPID", cached_appid);
    ini.SetString(kFenwickSection, u"PUBPROP", cached_pubprop);
  });
}

// ---- CUtils ----

CUtils::CUtils(std::optional<fs::path> program_data) : program_data_(std::move(program_data)) {
  // A writer killed between writing and renaming left its temporary: gone
  // writers' ones go before the store is read.
  if (program_data_) platform::remove_stale_temporaries(*program_data_ / "fwreport");
  const fs::path vornnet = program_data_ ? VornnetDbPath(*program_data_) : fs::path();
  device_guid_ = ReadOrCreateDeviceGuid(vornnet);
  failed_events_ = nullptr;
  user_cache_.Load(program_data_ ? UserCachePath(*program_data_) : fs::path(), vornnet);
  load_failed_events();
}

CUtils::~CUtils() = default;

CUtils& CUtils::Instance() {
  static std::unique_ptr<CUtils> holder;
  if (!holder) holder = std::make_unique<CUtils>(ProgramDataFolder());
  return *holder;
}

json CUtils::LoadFailedEvents() {
  load_failed_events();
  return failed_events_;
}

void CUtils::load_failed_events() {
  const bool empty =
      failed_events_.is_null() ||
      ((failed_events_.is_object() || failed_events_.is_array()) && failed_events_.empty());
  if (!empty) return;
  const CIniFile ini(failed_events_file(), true, platform::kPrivateFileMode);
  std::string text = ini.GetText(kFenwickSection, kDataKey);
  note_store_file();
  if (text.empty()) return;
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) {
    // A damaged store must not fail every later call: keep the value aside
    // for inspection and start again with an empty store.
    std::fputs("Failed event store is damaged; it was set aside.\n", stderr);
    std::fflush(stderr);
    (void)ini.WriteText(kFenwickSection, kCorruptDataKey, text);
    (void)ini.WriteText(kFenwickSection, kDataKey, "");
    store_file_seen_.reset();
    failed_events_ = nullptr;
    return;
  }
  failed_events_ = std::move(parsed);
}

void CUtils::SaveFailedEvents() {
  const CIniFile ini(failed_events_file(), true, platform::kPrivateFileMode);
  const Status written = ini.WriteText(kFenwickSection, kDataKey, failed_events_.dump());
  if (written) {
    note_store_file();
    return;
  }
  store_file_seen_.reset();
  // An event that cannot be kept on disk must not go without a word.
  const std::string text =
      fmt::format("Failed event store cannot be written: {}: {}", ini.path().string(), written.error());
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  throw std::runtime_error(text);
}

fs::path CUtils::failed_events_file() const {
  return program_data_ ? FailedEventsPath(*program_data_) : fs::path();
}

void CUtils::note_store_file() {
  struct stat st {};
  if (failed_events_file().empty() || ::lstat(failed_events_file().c_str(), &st) != 0) {
    store_file_seen_.reset();
    return;
  }
  store_file_seen_ = std::array<long long, 5>{static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                                              static_cast<long long>(st.st_size),
                                              static_cast<long long>(st.st_ctim.tv_sec),
                                              static_cast<long long>(st.st_ctim.tv_nsec)};
}

bool CUtils::store_file_unchanged() const {
  if (!store_file_seen_) return false;
  struct stat st {};
  if (::lstat(failed_events_file().c_str(), &st) != 0) return false;
  return *store_file_seen_ == std::array<long long, 5>{static_cast<long long>(st.st_dev),
                                                       static_cast<long long>(st.st_ino),
                                                       static_cast<long long>(st.st_size),
                                                       static_cast<long long>(st.st_ctim.tv_sec),
                                                       static_cast<long long>(st.st_ctim.tv_nsec)};
}

json CUtils::current_failed_events() {
  // Another library user may have added or removed entries since this one
  // last looked: a store it wrote wins over the copy in memory. A file this
  // one read or wrote last is not read again; an empty or unreadable value
  // leaves the copy in memory (a store that cannot be written lives there only).
  if (store_file_unchanged()) return std::move(failed_events_);
  const CIniFile ini(failed_events_file(), true, platform::kPrivateFileMode);
  const std::string text = ini.GetText(kFenwickSection, kDataKey);
  if (!text.empty()) {
    json stored = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (stored.is_object()) {
      note_store_file();
      return stored;
    }
  }
  return LoadFailedEvents();
}

void CUtils::AddFailedEvent(json entry) {
  std::vector<json> entries;
  entries.push_back(std::move(entry));
  AddFailedEvents(std::move(entries));
}

void CUtils::AddFailedEvents(std::vector<json> entries) {
  under_file_lock(failed_events_file(), [&] {
    failed_events_ = current_failed_events();
    if (!failed_events_.is_object()) failed_events_ = json::object();
    for (json& entry : entries) failed_events_[WideToNarrow(NewRandomId())] = std::move(entry);
    SaveFailedEvents();
  });
}

void CUtils::RemoveFailedEvent(const std::string& id) {
  under_file_lock(failed_events_file(), [&] {
    failed_events_ = current_failed_events();
    if (failed_events_.is_object()) failed_events_.erase(id);
    SaveFailedEvents();
  });
}

void CUtils::SetPubPropText(std::string text) {
  user_cache_.cached_pubprop = NarrowToWide(text);
  user_cache_.Save();
}

json CUtils::MergePubProps(json properties) const {
  json pub = json::parse(WideToNarrow(user_cache_.cached_pubprop), nullptr, false);
  if (pub.is_discarded() || !pub.is_object()) return properties;
  for (const auto& [name, value] : pub.items()) {
    if (value.is_null()) continue;
    if (properties.is_object() && properties.contains(name)) continue;
    if (!properties.is_object() && !properties.is_null()) return properties;
    properties[name] = value;
  }
  return properties;
}

}  // namespace vornw::statpost
