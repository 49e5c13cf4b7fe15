// Fuzz target of the update engine's XML documents: the bytes as a file list,
// a download list and an update configuration (both sections), once as the
// plain document and once as its scrambled companion beside a missing one.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_log.h"
#include "launcher/update_xml.h"
#include "testkit/fuzz/fuzz_support.h"

namespace launcher = vornw::launcher;

namespace {

void read_all(const launcher::_tstringA& path) {
  launcher::FileListMap map;
  (void)launcher::ParseFileList(path, map);
  (void)launcher::FileListText(map);
  launcher::FileList list;
  (void)launcher::ParseFileListInOrder(path, list);
  (void)launcher::ParseDownloadList(path, list);
  for (const bool internet : {true, false}) {
    launcher::_tstringA client, inner;
    std::vector<launcher::_tstringA> netcom, telecom;
    bool domain_form = false;
    (void)launcher::ParseUpdateCfg(path, client, inner, netcom, telecom, domain_form, internet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The launcher's log stays closed: the readers' refusals would fill it.
  vornw::launcher::GetLauncherLog().Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto dir = vornw::fuzz::scratch_dir();
  static const bool made = [] {
    std::filesystem::create_directories(dir / "plain");
    std::filesystem::create_directories(dir / "companion");
    return true;
  }();
  (void)made;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  vornw::fuzz::write_file(dir / "plain" / "UpdateCfg.xml", bytes);
  read_all((dir / "plain" / "UpdateCfg.xml").string());
  // The companion holds the document scrambled; reading unscrambles it again.
  launcher::Unscramble(bytes);
  vornw::fuzz::write_file(dir / "companion" / "UpdateCfg.eml", bytes);
  read_all((dir / "companion" / "UpdateCfg.xml").string());
  return 0;
}
