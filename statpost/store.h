#pragma once
// The library's state on disk: the failed-event store (fwreport/data.db), the
// user cache (fwreport/usercache.db) and the device id in Vorn.net/Vornnet.db,
// all INI files under the program-data folder, and the one process-wide
// holder of that state.
#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vornw::statpost {

// One INI file read and written through the profile functions. An empty path
// stands for a file that cannot be placed: it reads as empty, writes nothing.
class CIniFile {
 public:
  // `unicode_when_new`: a file this object creates is made UTF-16LE (with a
  // byte-order mark), so that any text survives; an existing file keeps its form.
  // A file this object creates gets `new_file_mode` (0600 for the stores that
  // hold account data).
  explicit CIniFile(std::filesystem::path path, bool unicode_when_new = false,
                    unsigned new_file_mode = 0644);
  virtual ~CIniFile();

  // The value, empty when the file, section or key is missing.
  std::u16string GetString(std::u16string_view section, std::u16string_view key) const;
  // Writes the value; a missing folder (one level) is created first. Failures
  // are not reported.
  void SetString(std::u16string_view section, std::u16string_view key,
                 std::u16string_view value) const;
  // SetString, giving the system's error text when the value could not be
  // written (a full or read-only disk, a link, FIFO or folder in the file's
  // place: no link is followed and nothing waits on a FIFO).
  Status WriteString(std::u16string_view section, std::u16string_view key,
                     std::u16string_view value) const;
  // GetString and WriteString with the value as UTF-8, for values of any
  // length: the file is read once, the value converted once.
  std::string GetText(std::u16string_view section, std::u16string_view key) const;
  Status WriteText(std::u16string_view section, std::u16string_view key, std::string_view value) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool unicode_when_new_;
  unsigned new_file_mode_;
};

// Strict UTF-8 to UTF-16. Throws std::runtime_error "Encountered an invalid
// multibyte sequence." for bytes that are not UTF-8.
std::u16string NarrowToWide(std::string_view text);
// Strict UTF-16 to UTF-8. Throws std::runtime_error "wcstombs failed" for an
// unpaired surrogate.
std::string WideToNarrow(std::u16string_view text);

// A new random id: 32 lower-case hexadecimal characters, the 13th "4", the
// 17th one of "8", "9", "a", "b" (random bytes from getrandom).
std::u16string NewRandomId();
// The local time now as "%Y-%m-%d %H:%M:%S" followed by "." and three digits
// of milliseconds.
std::string MakeClientTimeText();
// The program-data folder; none when it cannot be resolved.
std::optional<std::filesystem::path> ProgramDataFolder();
// The folder followed by fwreport/data.db.
std::filesystem::path FailedEventsPath(const std::filesystem::path& folder);
std::filesystem::path UserCachePath(const std::filesystem::path& folder);
std::filesystem::path VornnetDbPath(const std::filesystem::path& folder);

// The "GUID" of section "VornNet" in the file; a new random id is made and
// written when there is none. The read and the write run under the advisory
// lock of the file's ".lock" sidecar.
std::u16string ReadOrCreateDeviceGuid(const std::filesystem::path& vornnet_db);

struct UserCache {
  std::u16string cached_guid;
  std::u16string cached_accid;
  std::u16string cached_appid;
  std::u16string cached_pubprop;
  std::filesystem::path file_path;

  // Fills the record from usercache.db, completing missing values (the
  // device id from Vornnet.db) and writing them back, under the file's
  // sidecar lock. A new file is made 0600.
  void Load(const std::filesystem::path& path, const std::filesystem::path& vornnet_db);
  // Writes GUID, ACCID, APPID and PUBPROP, under the file's sidecar lock.
  void Save() const;

 private:
  void load_locked(const std::filesystem::path& vornnet_db);
};

class CUtils {
 public:
  // Builds the holder for the program-data folder (none: nothing is stored).
  explicit CUtils(std::optional<std::filesystem::path> program_data);
  virtual ~CUtils();
  CUtils(const CUtils&) = delete;
  CUtils& operator=(const CUtils&) = delete;

  // The process-wide holder, built on first use for ProgramDataFolder(). A
  // build that throws is tried again at the next use. Callers hold the
  // library lock.
  static CUtils& Instance();

  // A copy of the store, read from data.db while the store is empty. A stored
  // value that is not a JSON object is set aside (kept under "DATA_CORRUPT")
  // and the store starts empty.
  nlohmann::json LoadFailedEvents();
  // Writes the store to data.db. A store that cannot be written writes the
  // line "Failed event store cannot be written: <path>: <system's text>" to
  // the standard error stream and throws std::runtime_error with that text;
  // the store in memory stays as it is.
  void SaveFailedEvents();
  // Stores the entry under a new random id and saves. The store is read again
  // from data.db and changed there, under the file's sidecar lock, so that two
  // library users sharing the folder lose none of each other's entries; the
  // copy in memory stands when the file holds no store. A new data.db is 0600.
  // Throws SaveFailedEvents' error; the entry is then kept in memory only.
  void AddFailedEvent(nlohmann::json entry);
  // AddFailedEvent for several entries, in one write of data.db.
  void AddFailedEvents(std::vector<nlohmann::json> entries);
  // Removes the entry (if present) and saves, as AddFailedEvent does.
  void RemoveFailedEvent(const std::string& id);
  // Makes the text the public properties and saves the user cache. Throws the
  // conversion error for a text that is not UTF-8.
  void SetPubPropText(std::string text);
  // The public properties merged into the properties: members already present
  // and null values are skipped; an unparsable store leaves them unchanged.
  nlohmann::json MergePubProps(nlohmann::json properties) const;

  UserCache& user_cache() { return user_cache_; }
  const std::u16string& device_guid() const { return device_guid_; }

 private:
  std::filesystem::path failed_events_file() const;
  // Reads data.db into the store in memory while that is empty.
  void load_failed_events();
  nlohmann::json current_failed_events();
  // Remembers data.db as last read or written, so that an unchanged file is
  // not read again.
  void note_store_file();
  bool store_file_unchanged() const;

  std::optional<std::filesystem::path> program_data_;
  std::u16string spare_wtext1_, spare_wtext2_, spare_wtext3_, spare_wtext4_;
  std::u16string device_guid_;
  nlohmann::json failed_events_;
  UserCache user_cache_;
  // data.db as last read or written: device, inode, size, change time (none: unknown).
  std::optional<std::array<long long, 5>> store_file_seen_;
};

}  // namespace vornw::statpost
