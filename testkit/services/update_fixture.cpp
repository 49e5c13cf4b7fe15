/*
 * Turns a list of in-memory files into a folder tree that looks like an update mirror.
 * publish_update_fixture drives everything: it first writes the payload files, compressed or
 * plain, and then the XML lists and configs that describe them. Both halves compute names and
 * digests from the same FixtureFile entries, so a list and the files it names agree. All output
 * ends in write_file, which replaces what an earlier run left at the same path but deletes nothing
 * else. The helpers keep no state between calls.
 */
#include "testkit/services/update_fixture.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "testkit/services/markup.h"

namespace vornw::testkit {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  // An output stream does not create folders, so the parents must exist before the open.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// "\" between folders becomes "/"; a GBK trail byte 0x5C stays.
std::string slashed(std::string name) {
  // Steps over two-byte characters as pairs. In the bytes 0x81 0x5C 0x5C the first 0x5C belongs to
  // the character and stays, while the second is a separator and becomes "/". A plain search and
  // replace would split such a name into the wrong folders.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x81 && c <= 0xFE) {
      ++i;
    } else if (c == '\\') {
      name[i] = '/';
    }
  }
  return name;
}

// Digest and size describe the plain content even when the published copy is compressed, so a
// reader has to unpack before comparing. Names keep their "\" here; only the paths on disk are
// converted.
std::string file_list(const std::vector<FixtureFile>& files, bool with_compress, bool compress) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\r\n<Root>\r\n";
  if (with_compress) xml += std::string("    <Compress Value=\"") + (compress ? "1" : "0") + "\" />\r\n";
  for (const auto& f : files) {
    xml += "    <File FileName=\"" + markup_escape(f.name) + "\" MD5=\"" + md5_hex_of(f.bytes) + "\" Size=\"" +
           std::to_string(f.bytes.size()) + "\" />\r\n";
  }
  return xml + "</Root>\r\n";
}

// The same address fills all four URL elements. `inner` is passed apart from the fixture because
// each document of the chain carries its own number.
std::string update_cfg(const UpdateFixture& fixture, int inner) {
  const std::string url = "<UpdateInfoURL>" + markup_escape(fixture.update_url) + "</UpdateInfoURL>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<Root>\r\n  <Version>\r\n    <ClientVersion>" +
         markup_escape(fixture.client_version) + "</ClientVersion>\r\n    <InnerVersion>" + std::to_string(inner) +
         "</InnerVersion>\r\n  </Version>\r\n  <InternetUpdate>\r\n    <Netcom>" + url + "</Netcom>\r\n    <Telecom>" +
         url + "</Telecom>\r\n  </InternetUpdate>\r\n  <RDTest>\r\n    <Netcom>" + url + "</Netcom>\r\n    <Telecom>" +
         url + "</Telecom>\r\n  </RDTest>\r\n</Root>\r\n";
}

void write_document(const fs::path& path, const std::string& xml, const std::string& key) {
  write_file(path, xml);
  // This return also protects scramble_bytes, which takes a remainder by the key length and so
  // needs at least one key byte.
  if (key.empty()) return;
  fs::path companion = path;
  companion.replace_extension(".eml");
  write_file(companion, scramble_bytes(xml, key));
}

void publish_files(const fs::path& base, const std::vector<FixtureFile>& files, bool compress) {
  for (const auto& f : files) {
    const std::string published = compress ? compress_update_bytes(f.bytes) : f.bytes;
    const fs::path listed = base / (slashed(f.name) + (compress ? ".gz" : ""));
    write_file(listed, published);
    // The name is the digest of the plain bytes, but the content is what was published. Files of
    // equal content in one folder share this copy, and the later write puts the same bytes there
    // again.
    write_file(listed.parent_path() / md5_hex_of(f.bytes), published);
  }
}

}  // namespace

std::string compress_update_bytes(const std::string& plain) {
  // compressBound gives the worst case, so the buffer is large enough for any input, including one
  // that does not shrink. compress2 then overwrites `length` with the size really used, which the
  // final resize relies on.
  uLongf length = compressBound(static_cast<uLong>(plain.size()));
  std::string out(4 + length, '\0');
  const auto size = static_cast<std::uint32_t>(plain.size());
  // Lowest byte first: 100003 is 0x000186A3 and is stored as A3 86 01 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  if (compress2(reinterpret_cast<Bytef*>(out.data() + 4), &length, reinterpret_cast<const Bytef*>(plain.data()),
                static_cast<uLong>(plain.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib cannot compress");
  }
  out.resize(4 + length);
  return out;
}

std::string md5_hex_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // MD5 yields 16 bytes, each written high half first, which gives the 32 digits.
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Applying the same key twice restores the input, so this function also unscrambles. The key must
// not be empty.
std::string scramble_bytes(std::string bytes, const std::string& key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  return bytes;
}

void publish_update_fixture(const fs::path& root, const UpdateFixture& fixture) {
  const fs::path base = root / "xclient_unpack";
  publish_files(base, fixture.platform_files, fixture.compress);
  if (fixture.launcher_server_form) {
    for (const auto& f : fixture.launcher_files) {
      const std::string packed = compress_update_bytes(f.bytes);
      // The three characters are dropped before the separators are converted:
      // "..\Bin\launcher.exe" becomes "Bin/launcher.exe". A name of three characters or fewer is
      // used whole.
      const fs::path listed = base / slashed(f.name.size() > 3 ? f.name.substr(3) : f.name);
      write_file(listed.string() + ".gz", packed);
      write_file(listed.parent_path() / md5_hex_of(f.bytes), packed);
    }
  } else {
    // Launcher files stay plain here whatever `compress` says, and their list is accordingly
    // written without a Compress element.
    publish_files(base, fixture.launcher_files, false);
  }
  const fs::path config = base / "Vorn.net" / "Config";
  const std::string platform_name =
      fixture.inner_version == 0 ? "PlatformFileList.xml"
                                 : "PlatformFileList_" + std::to_string(fixture.inner_version) + ".xml";
  write_document(config / platform_name, file_list(fixture.platform_files, true, fixture.compress), fixture.key);
  write_document(base / "Bin" / "LauncherCfg" / "LauncherFileList.xml", file_list(fixture.launcher_files, false, false),
                 fixture.key);
  write_document(config / "UpdateCfg.xml", update_cfg(fixture, fixture.inner_version), fixture.key);
  // Each step names its own number as InnerVersion, whereas UpdateCfg.xml above carries the
  // fixture's inner_version.
  for (int n : fixture.cfg_chain) {
    write_document(config / ("UpdateCfg_" + std::to_string(n) + ".xml"), update_cfg(fixture, n), fixture.key);
  }
}

}  // namespace vornw::testkit
