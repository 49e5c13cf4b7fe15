/*
 * Checks the server list reader from text lines to records. The first test feeds bytes straight to
 * the parser and compares short summaries, the second takes the scramble byte from the
 * environment, and the last goes through real files and the written JSON. The lists are converted
 * to GBK before scrambling, because the reader undoes the two steps in the opposite order.
 */
#include "shell/catalog/server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/code_page.h"
#include "shell/records/record.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;

// "name:type:recommended:index:ping:ext" per server, for compact expectations.
std::vector<std::string> summary(const std::vector<CatalogServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    out.push_back(s.server_name + ":" + std::to_string(s.server_type.value_or(0)) + ":" +
                  (s.recommended ? "r" : "-") + ":" + std::to_string(s.server_index.value_or(99)) + ":" +
                  s.ping_host.value_or("") + ":" + s.exec_ext.value_or("~"));
  }
  return out;
}

// The byte a list is scrambled with unless a setting names another.
constexpr std::uint8_t kDefaultByte = CatalogSettings{}.server_list_scramble_byte;

// XOR is its own inverse, so the reader's pass with the same byte gives the text back.
std::string scramble(std::string bytes) {
  for (char& c : bytes) c ^= static_cast<char>(kDefaultByte);
  return bytes;
}

TEST(ServerList, LinesToServers) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<StoredServerChoice> choice;
    std::vector<std::string> expected;
  };
  // Begins with "node", so a case starting with this line is passed in plain.
  const std::string a = "node 0 0 甲区,电信 1.1.1.1 7000 S1\n";
  const Case cases[] = {
      {"empty file", "", std::nullopt, {}},
      {"first line ends the reading", "#ver:65\n" + a, std::nullopt, {}},
      {"servers before the end mark only", a + "#ver:65\nx 0 0 乙区,网通 h 1 S2\n", std::nullopt,
       {"甲区:1:r:0::~"}},
      {"six columns, blank and comment lines still count",
       "node 0 0 甲区,电信 h 1\n\n# comment line\n  \t\nx 0 0 乙区,网通 h 1 S2\n", std::nullopt,
       {"乙区:2:r:4::~"}},
      {"CR LF and a last line without LF", "node 0 0 甲区,电信 h 1 S1\r\nx 0 0 乙区,网通 h 1 S2", std::nullopt,
       {"甲区:1:r:0::~", "乙区:2:-:1::~"}},
      {"ideographic space splits columns", "node\u30000\u30000\u3000甲区,电信\u3000h\u30001\u3000S1\n", std::nullopt,
       {"甲区:1:r:0::~"}},
      {"no comma: no kind even with 电信 in the name", "node 0 0 电信区 h 1 S1\n", std::nullopt, {}},
      {"both networks: telecom", "node 0 0 甲区,网通,电信 h 1 S1\n", std::nullopt, {"甲区:1:r:0::~"}},
      {"ping hosts", "n 0 0 a,电信 h 1 S1 10.0.0.1\nn 0 0 b,电信 h 1 S2 10.0.1\nn 0 0 c,电信 h 1 S3 1.2.3.4.5\n"
                     "n 0 0 d,电信 h 1 S4 1.2.3.a\nn 0 0 e,电信 h 1 S5 ...\n",
       std::nullopt, {"a:1:r:0:10.0.0.1:~", "b:1:-:1::~", "c:1:-:2::~", "d:1:-:3::~", "e:1:-:4:...:~"}},
      {"ts specs", "n 0 0 a h 1 S1 ts:1:abc\nn 0 0 b h 1 S2 x ts:1:2:abc:3\nn 0 0 c,电信 h 1 S3 ts:1:2:3\n"
                   "n 0 0 d h 1 S4 TS:1:abc\nn 0 0 e h 1 S5 ts:1:\nn 0 0 f h 1 S6 ts:1:a ts:1:2:b:3\n",
       std::nullopt, {"a:3:-:0::abc", "b:4:-:1::abc", "c:1:r:2::~", "e:3:-:4::", "f:4:-:5::b"}},
      {"hidden name unless a ts spec", "n 0 0 星环竞技-跨服赛推荐,电信 h 1 S1\nn 0 0 星环竞技-跨服赛推荐 h 1 S2 ts:1:x\n",
       std::nullopt, {"星环竞技-跨服赛推荐:3:r:1::x"}},
      {"only kinds 3 and 4: none recommended", "n 0 0 a h 1 S1 ts:1:x\n", std::nullopt, {"a:3:-:0::x"}},
      {"推荐 marks add up, no fallback", "n 0 0 a,电信 h 1 S1\nn 0 0 b,网通推荐 h 1 S2\nn 0 0 推荐c,网通 h 1 S3\n",
       std::nullopt, {"a:1:-:0::~", "b:2:r:1::~", "推荐c:2:r:2::~"}},
      {"stored name and index mark two servers", "n 0 0 a,电信 h 1 S1\nn 0 0 b,电信 h 1 S2\nn 0 0 c,电信 h 1 S3\n",
       StoredServerChoice{"c", 1}, {"a:1:-:0::~", "b:1:r:1::~", "c:1:r:2::~"}},
      {"empty fields skipped", "n 0 0 ,电信 h 1 S1\n", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file as the game writes it: GBK, scrambled unless it begins with "node".
    std::string bytes = platform::utf8_to_ansi(c.text);
    // The parser decides by the same prefix, so the two branches cover plain and scrambled input
    // with one table.
    if (!bytes.starts_with("node")) bytes = scramble(bytes);
    EXPECT_EQ(summary(parse_server_list_bytes(bytes, c.choice, kDefaultByte)), c.expected);
  }
}

TEST(ServerList, TheScrambleByteIsASetting) {
  // Starts with "x" so that the reader does not take the list for a plain one and skip the byte
  // under test.
  const std::string plain = platform::utf8_to_ansi("x 0 0 甲区,电信 10.0.0.9 7000 S1\n");
  const auto scrambled_with = [&](char key) {
    std::string bytes = plain;
    for (char& c : bytes) c ^= key;
    return bytes;
  };
  struct Case {
    const char* value;  // nullptr: unset
    std::uint8_t byte;
  };
  // "0x5A" and "90" name the same byte, as 5 * 16 + 10 = 90. "0" is valid and leaves the text
  // unchanged. The refused values are out of range, negative, hexadecimal without a prefix, or
  // empty, and they fall back to the default.
  const Case cases[] = {
      {nullptr, 0x66}, {"0x5A", 0x5A}, {"0x5a", 0x5A}, {"90", 0x5A}, {"0", 0x00},
      {"0x1FF", 0x66}, {"256", 0x66}, {"-1", 0x66},   {"5A", 0x66}, {"", 0x66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv(kServerListScrambleByteVariable, c.value, 1);
    } else {
      ::unsetenv(kServerListScrambleByteVariable);
    }
    // Has to follow the change of the variable, since the environment is read at this call.
    const std::uint8_t byte = CatalogSettings::from_environment().server_list_scramble_byte;
    EXPECT_EQ(byte, c.byte);
    // A list scrambled with the set byte reads; one with another byte reads as empty.
    EXPECT_EQ(parse_server_list_bytes(scrambled_with(static_cast<char>(c.byte)), std::nullopt, byte).size(), 1u);
    // After unscrambling, 0x11 is left on every byte. Spaces (0x20) turn into "1" (0x31), so the
    // line no longer splits into seven columns and is skipped without an error.
    EXPECT_TRUE(parse_server_list_bytes(scrambled_with(static_cast<char>(c.byte ^ 0x11)), std::nullopt, byte).empty());
  }
  ::unsetenv(kServerListScrambleByteVariable);
}

TEST(ServerList, ScrambledAndPlainFilesInTheCodePage) {
  testing::TempDir dir("vornw-serverlist-");
  const std::string utf8 = "x 0 0 甲区,电信推荐 10.0.0.9 7000 S1 10.0.0.9\n";
  testing::put(dir / "utf8.txt", utf8);
  // iconv supplies the GBK bytes independently of the code page functions that the reader itself
  // uses.
  auto gbk = testing::run({"iconv", "-f", "UTF-8", "-t", "GBK", (dir / "utf8.txt").string()});
  ASSERT_EQ(gbk.exit_code, 0);
  // Guards the test's input: had the conversion changed nothing, the cases below would not
  // exercise the code page.
  ASSERT_NE(gbk.out, utf8);

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t servers;
  };
  // The prefix is case-sensitive and needs four bytes, so "Node" and "nod" are both XOR-ed and
  // yield no server, which is not an error.
  const Case cases[] = {
      {"scrambled GBK", scramble(gbk.out), 1},
      {"plain GBK beginning with node", "node\n" + gbk.out, 1},
      {"Node is scrambled, so plain Node text is garbage", "Node\n" + gbk.out, 0},
      {"three bytes", "nod", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put(dir / "serverlist.ini", c.bytes);
    auto servers = parse_server_list(dir / "serverlist.ini", std::nullopt, kDefaultByte);
    ASSERT_TRUE(servers) << servers.error();
    ASSERT_EQ(servers->size(), c.servers);
    if (c.servers == 0) continue;
    EXPECT_EQ(write_json(servers->front()),
              R"({"server_id":"S1","server_name":"甲区","region_code":"telecom","server_type":1,"server_index":)" +
                  std::string(c.bytes.starts_with("node") ? "1" : "0") +
                  R"(,"server_guid":"S1","host":"10.0.0.9","port":"7000","ping_host":"10.0.0.9","recommended":true})");
  }

  auto missing = parse_server_list(dir / "absent.ini", std::nullopt, kDefaultByte);
  ASSERT_FALSE(missing);
  // An unreadable file is the one error of the reader, with the path and the system's cause in its
  // text.
  EXPECT_EQ(missing.error(), "读取区服列表失败 " + (dir / "absent.ini").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vornw::shell
