/*
 * Compares the table generated from the test pages folder with the folder itself, then checks path
 * mapping, MIME types and failures. File contents are read back from disk and script hashes are
 * recomputed with the openssl and base64 programs, so the expected values do not come from the
 * code under test. Both programs must be on the path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/asset_table.h"
#include "framework_test_assets.h"

namespace vornw::framework {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored; a file that cannot be opened reads as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a shell command's standard output without its trailing line ends, since base64 ends its
// output with a newline. The exit status is not looked at, and a pipe that cannot be opened gives
// an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[256];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(AssetTableTest, EveryFileOfTheFolderIsStoredAndDecompressesToItsBytes) {
  const auto& table = framework_test_assets();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(VORNW_TEST_PAGES_DIR)) {
    if (!e.is_regular_file()) continue;
    // Keys are relative to the folder with a leading "/" and forward slashes, the form
    // asset_key_for produces.
    auto key = "/" + fs::relative(e.path(), VORNW_TEST_PAGES_DIR).generic_string();
    on_disk.insert(key);
    const AssetEntry* entry = table.find(key);
    // Must stop the test on failure, because the next lines dereference the entry.
    ASSERT_NE(entry, nullptr) << key;
    // Very small files can grow when compressed, hence the allowance of 16 bytes.
    EXPECT_LT(entry->compressed_size, entry->size + 16) << key;
    EXPECT_EQ(decompress(*entry).value(), read_file(e.path())) << key;
  }
  // Every file was found above, so equal counts mean the table holds nothing beyond the folder.
  EXPECT_EQ(table.entries.size(), on_disk.size());
}

TEST(AssetTableTest, ScriptHashesMatchOpenssl) {
  std::set<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(VORNW_TEST_PAGES_DIR)) {
    if (e.path().extension() != ".js") continue;
    expected.insert("'sha256-" + run("openssl dgst -sha256 -binary '" + e.path().string() + "' | base64") + "'");
  }
  const auto& table = framework_test_assets();
  std::set<std::string> got(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(got, expected);
  // Without this, a folder with no scripts would let two empty sets pass as a match.
  EXPECT_FALSE(expected.empty());
}

TEST(AssetTableTest, RequestPathsMapToKeys) {
  struct Case {
    const char* request;
    std::optional<std::string> key;
  };
  // Covers page routes, dropped queries and fragments, escapes, and paths refused for ".." written
  // plainly or as %2e%2e, or for a backslash.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/login/qr", "/index.html"},
      {"/home?tab=1", "/index.html"},
      {"/assets/main.js?v=2#x", "/assets/main.js"},
      {"/img/mark%2Esvg", "/img/mark.svg"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/%2e%2e/%2e%2e/x.js", std::nullopt},
      {"/a\\..\\b.js", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for(c.request), c.key) << c.request;
}

TEST(AssetTableTest, LoadGivesMimeTypesAndNotFound) {
  const auto& table = framework_test_assets();
  struct Case {
    const char* request;
    const char* mime;
  };
  const std::vector<Case> cases = {{"/", "text/html"},
                                   {"/assets/main.js", "text/javascript"},
                                   {"/assets/style.css", "text/css"},
                                   {"/config/sample.json", "application/json"},
                                   {"/img/mark.svg", "image/svg+xml"}};
  for (const auto& c : cases) EXPECT_EQ(load_asset(table, c.request).value().mime_type, c.mime) << c.request;
  EXPECT_EQ(load_asset(table, "/assets/missing.js").error(), "asset not found: /assets/missing.js");
  // The extension is matched without regard to case.
  EXPECT_EQ(mime_type_for("/x/LOGO.PNG"), "image/png");
  EXPECT_EQ(mime_type_for("/x/data.bin"), "application/octet-stream");

  static const std::uint8_t junk[] = {0xff, 0x00, 0x13};
  // The claimed size of 10 only sets the output buffer; the three bytes do not decode, so the
  // error names the entry's path.
  AssetEntry broken{"/broken.js", junk, sizeof junk, 10};
  EXPECT_EQ(decompress(broken).error(), "资源解压失败: /broken.js");
}

}  // namespace
}  // namespace vornw::framework
