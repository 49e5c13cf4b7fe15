#pragma once
// Publishes a mirror tree for the update service from plain files, with its
// own code (OpenSSL's MD5, zlib, its own XML text and its own XOR), never the
// launcher's:
//   xclient_unpack/<name>            the file (<name>.gz, compressed, when asked)
//   xclient_unpack/<folder>/<md5>    the same bytes under the digest of the
//                                    plain content
//   xclient_unpack/Vorn.net/Config/PlatformFileList.xml (and _<inner> when the
//                                    inner version is not 0) with Compress
//   xclient_unpack/Bin/LauncherCfg/LauncherFileList.xml
//   xclient_unpack/Vorn.net/Config/UpdateCfg.xml and UpdateCfg_<n>.xml for
//                                    every n of the chain
// and every XML document also as its scrambled companion (.eml). Names use
// "\" between folders as the lists do; the tree on disk uses "/".
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornw::testkit {

struct FixtureFile {
  std::string name;   // as listed, e.g. "Vorn.net\\bin\\a.dll"
  std::string bytes;  // plain content
};

struct UpdateFixture {
  std::vector<FixtureFile> platform_files;
  std::vector<FixtureFile> launcher_files;
  bool compress = false;
  int inner_version = 0;       // the platform list's suffix when not 0
  std::vector<int> cfg_chain;  // UpdateCfg_<n>.xml for each n
  std::string client_version = "1.0.0";
  std::string update_url;      // the lists' UpdateInfoURL texts
  std::string key;             // the 20 companion bytes; empty: no companions
  // Launcher files in the launcher's server form: compressed, below
  // xclient_unpack/ under the listed name without its first three characters
  // ("..\\Bin\\launcher.exe" as Bin/launcher.exe.gz) and as Bin/<md5>.
  bool launcher_server_form = false;
};

// The compressed form: 4-byte little-endian plain size, then a zlib stream.
std::string compress_update_bytes(const std::string& plain);
// 32 lower-case hexadecimal digits.
std::string md5_hex_of(const std::string& bytes);
// XOR with the key, byte i with key byte i mod key length.
std::string scramble_bytes(std::string bytes, const std::string& key);

// Writes the tree below `root`; throws std::runtime_error on a write failure.
void publish_update_fixture(const std::filesystem::path& root, const UpdateFixture& fixture);

}  // namespace vornw::testkit
