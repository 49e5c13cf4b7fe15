// The update service of the services double, and the trees the fixture maker
// publishes, against the real curl, zlib's own tool chain left aside: the
// compressed copies are checked with Python's zlib.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which fetch relies on when curl wrote no
// body.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Publishes a fresh tree for each test and offers the two steps the tests share: building a
// scenario around a list of faults, and running curl against the double. Platform files are
// compressed in this tree and launcher files are not, so both forms are covered.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateFixture fixture;
    // The first file is 100003 bytes long and ends in "end", which lets the unpacking check
    // confirm both length and tail.
    fixture.platform_files = {{"Vorn.net\\bin\\a.dll", std::string(100000, 'a') + "end"}, {"b.txt", "bee"}};
    fixture.launcher_files = {{"Bin\\c.txt", "bee"}};
    fixture.compress = true;
    fixture.cfg_chain = {1, 2};
    fixture.update_url = "http://mirror/";
    fixture.key = "0123456789abcdefghij";
    publish_update_fixture(dir_.path() / "tree", fixture);
  }

  // Mirror "gone" needs no root, because a mirror that is down is answered before any file is
  // opened.
  json scenario(json faults) const {
    return {{"update",
             {{"mirrors", {{"m", {{"root", (dir_.path() / "tree").string()}}}, {"gone", {{"down", true}}}}},
              {"faults", faults}}}};
  }

  // curl's exit code, the status line and headers, and the body.
  struct Fetch {
    int exit_code;
    std::string headers;
    std::string body;
  };
  Fetch fetch(ServicesDouble& services, const std::string& path) {
    const auto headers = dir_.path() / "headers";
    const auto body = dir_.path() / "body";
    // Removes the previous body first. If curl leaves no output file for an empty reply, the old
    // bytes would otherwise be read and counted for the wrong case.
    fs::remove(body);
    auto run = run_child({"curl", "-s", "-D", headers.string(), "-o", body.string(), services.http_url(path)});
    return {run.exit_code, read_all(headers), read_all(body)};
  }

  TempDir dir_;
};

TEST_F(UpdateServiceTest, PublishedTree) {
  const fs::path base = dir_.path() / "tree" / "xclient_unpack";
  const std::string md5 = md5_hex_of(std::string(100000, 'a') + "end");
  // Names one example of each kind the fixture writes: compressed copy, digest copy, lists,
  // companions and chain documents. "Bin/c.txt" has no ".gz" because it is a launcher file.
  for (const std::string& name : std::vector<std::string>{"Vorn.net/bin/a.dll.gz", "Vorn.net/bin/" + md5, "b.txt.gz", "Vorn.net/Config/PlatformFileList.xml",
                           "Vorn.net/Config/PlatformFileList.eml", "Vorn.net/Config/UpdateCfg.xml",
                           "Vorn.net/Config/UpdateCfg_1.eml", "Vorn.net/Config/UpdateCfg_2.xml",
                           "Bin/LauncherCfg/LauncherFileList.xml", "Bin/c.txt"}) {
    EXPECT_TRUE(fs::exists(base / name)) << name;
  }
  // The digest copy must hold the compressed bytes, although its name comes from the plain ones.
  EXPECT_EQ(read_all(base / "Vorn.net/bin/a.dll.gz"), read_all(base / "Vorn.net/bin" / md5));
  // Python's zlib unpacks the compressed copy to the plain content.
  auto python = run_child({VORNW_TEST_PYTHON3, "-c",
                           "import sys,struct,zlib;d=open(sys.argv[1],'rb').read();"
                           "p=zlib.decompress(d[4:]);assert struct.unpack('<I',d[:4])[0]==len(p);"
                           "print(len(p),p[-3:].decode())",
                           (base / "Vorn.net/bin/a.dll.gz").string()});
  // The script skips the 4-byte header, unpacks the rest and asserts that the header equals the
  // unpacked length. A failed assertion prints nothing to standard output, so it shows up here as
  // a mismatch.
  EXPECT_EQ(python.out, "100003 end\n");
  const std::string list = read_all(base / "Vorn.net/Config/PlatformFileList.xml");
  EXPECT_NE(list.find("<Compress Value=\"1\" />"), std::string::npos);
  EXPECT_NE(list.find("FileName=\"Vorn.net\\bin\\a.dll\" MD5=\"" + md5 + "\" Size=\"100003\""), std::string::npos);
  // XOR with the same key undoes itself, so scrambling the companion once more must give the
  // readable list.
  EXPECT_EQ(scramble_bytes(read_all(base / "Vorn.net/Config/PlatformFileList.eml"), "0123456789abcdefghij"), list);
  EXPECT_NE(read_all(base / "Vorn.net/Config/UpdateCfg_2.xml").find("<InnerVersion>2</InnerVersion>"),
            std::string::npos);
}

TEST_F(UpdateServiceTest, FaultsAsCurlSeesThem) {
  // Starts without faults; each case below installs its own scenario in the same running double.
  ServicesDouble services(dir_.path() / "double", scenario(json::array()));
  struct Case {
    const char* name;
    json fault;
    int exit_code;          // curl's
    const char* header;     // in the answer's headers
    std::size_t body_size;  // bytes curl wrote
  };
  // The requested file holds the 3 bytes "bee". A null fault means that none is scripted. The
  // redirect case expects an empty body since curl is run without the option to follow it. In the
  // cut case 3 bytes are promised and 1 arrives, which curl reports as exit code 18, a partial
  // transfer.
  const std::vector<Case> cases = {
      {"plain", nullptr, 0, "Content-Length: 3", 3},
      {"404", {{"do", "raw"}, {"status", 404}}, 0, "HTTP/1.1 404", 0},
      {"302", {{"do", "redirect"}, {"location", "/elsewhere"}}, 0, "Location: /elsewhere", 0},
      {"206", {{"do", "partial"}}, 0, "Content-Range: bytes 0-2/3", 3},
      {"no length", {{"do", "no_length"}}, 0, "Transfer-Encoding: chunked", 3},
      {"cut", {{"do", "cut"}, {"after_bytes", 1}}, 18, "Content-Length: 3", 1},
      {"corrupt", {{"do", "corrupt"}, {"at", 1}}, 0, "Content-Length: 3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json faults = json::array();
    if (!c.fault.is_null()) {
      json f = c.fault;
      // The fault names the decoded path while the request below writes the dot as "%2E", so a
      // match also proves that faults are compared after decoding.
      f["path"] = "m/xclient_unpack/Bin/c.txt";
      faults.push_back(f);
    }
    services.set_scenario(scenario(faults));
    const Fetch got = fetch(services, "/update/m/xclient_unpack/Bin/c%2Etxt");
    EXPECT_EQ(got.exit_code, c.exit_code);
    EXPECT_NE(got.headers.find(c.header), std::string::npos) << got.headers;
    EXPECT_EQ(got.body.size(), c.body_size);
    if (std::string(c.name) == "corrupt") {
      // With `at` 1 and the default count of 1, only the middle byte of "bee" is inverted.
      EXPECT_EQ(got.body, std::string("b") + static_cast<char>(~'e') + "e");
    }
  }
  EXPECT_NE(fetch(services, "/update/gone/Bin/c.txt").headers.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_NE(fetch(services, "/update/nowhere/Bin/c.txt").headers.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(fetch(services, "/update/m/xclient_unpack/../secret").headers.find("HTTP/1.1 404"), std::string::npos);
  // Requests for one path are counted until the scenario changes.
  fetch(services, "/update/m/xclient_unpack/Bin/c.txt");
  // Two more requests, this time with a plain dot. They share a counter with the encoded form
  // because both decode to the same path.
  fetch(services, "/update/m/xclient_unpack/Bin/c.txt");
  const auto journal = services.journal("update");
  // Stops the test before the indexed reads below if entries are missing.
  ASSERT_GE(journal.size(), cases.size());
  // The last case installed the scenario now in force and made the first request under it; the two
  // fetches above bring the count to 3. Requests to other paths in between have counters of their
  // own.
  EXPECT_EQ(journal.back()["count"], 3);
  // Entry 0 belongs to the case without a fault: the target keeps the client's encoding, while
  // sub_path is decoded and lacks the mirror name.
  EXPECT_EQ(journal[0]["target"], "/update/m/xclient_unpack/Bin/c%2Etxt");
  EXPECT_EQ(journal[0]["sub_path"], "xclient_unpack/Bin/c.txt");
  // Entry 1 is the 404 case, whose only fault has index 0. The journal thus spans scenario
  // changes, unlike the counters.
  EXPECT_EQ(journal[1]["fault"], 0);
}

}  // namespace
}  // namespace vornw::testkit
