// Fuzz target of Statpost's stores: the bytes as the failed-event store
// (fwreport/data.db), the user cache (fwreport/usercache.db) or Vornnet.db,
// chosen by the first byte, read by the library's holder as at its start,
// then the events and public properties it read put to use.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "statpost/store.h"
#include "testkit/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace statpost = vornw::statpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const fs::path folder = vornw::fuzz::scratch_dir() / "ProgramData";
  fs::remove_all(folder);
  fs::create_directories(folder / "fwreport");
  fs::create_directories(folder / "Vorn.net");
  const fs::path stores[] = {statpost::FailedEventsPath(folder), statpost::UserCachePath(folder),
                             statpost::VornnetDbPath(folder)};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  vornw::fuzz::write_file(stores[data[0] % 3], bytes);
  try {
    statpost::CUtils utils(folder);
    const nlohmann::json events = utils.LoadFailedEvents();
    (void)events.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)utils.MergePubProps(nlohmann::json::object({{"a", 1}}));
    utils.RemoveFailedEvent("x");
    const statpost::CIniFile ini(stores[data[0] % 3]);
    (void)ini.GetText(u"VornNet", u"GUID");
    (void)ini.GetString(u"FENWICKDATA", u"DATA");
  } catch (const std::exception&) {
    // The library's stores report what they cannot do by throwing; its
    // entry points catch it.
  }
  return 0;
}
