/*
 * Checks loading, parsing and saving of the update engine's XML documents against files laid down
 * in a temporary folder. The tables list document texts with the expected return value and
 * outputs; each row is written to disk, passed through the public parser and compared, also when
 * parsing must fail. Scrambled companions are produced here by a separate key decoder and XOR, so
 * an error in the launcher's own key handling cannot cancel itself out. The remaining tests cover
 * entry rules, the key's repetition, and a save and reload of names in the ANSI code page.
 */
#include "launcher/update_xml.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/support/launcher/test_support.h"

namespace vornw::launcher {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

// The companion key decoded here from the build setting, independently of the
// launcher's own decoding.
std::string test_key() {
  const std::string hex = VORNW_LAUNCHER_XML_KEY;
  std::string key;
  // Takes two digits at a time, so "1f" would give the byte 31, and the build's 40 digits give 20
  // bytes. The bound i + 1 < size keeps substr from ever taking a lone last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return key;
}

// Produces what a companion holds on disk. XOR with the repeated key is the same step Unscramble
// performs, so one pass here is undone by one pass in the launcher. The text comes by value, which
// leaves the caller's copy plain for comparison.
std::string scramble(std::string bytes) {
  const std::string key = test_key();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  return bytes;
}

// The Other element between the two files must be skipped without ending the walk over the File
// siblings.
const char* kList =
    "<?xml version=\"1.0\" ?>\n<Root>\n<File FileName=\"a.dll\" MD5=\"0123\" Size=\"12\"/>\n"
    "<Other/>\n<File FileName=\"b.dll\" MD5=\"4567\" Size=\"34\"/>\n</Root>\n";

TEST(UpdateXml, CompanionStandsInForAMissingOrBrokenPlainFile) {
  struct Case {
    const char* name;
    // nullopt means that no plain file is written, which differs from a plain file that exists but
    // does not parse.
    std::optional<std::string> plain;
    // An empty text means that no companion is written at all; the companion that exists with zero
    // bytes has its own check in ScrambledFileRules.
    std::string companion;  // unscrambled
    bool loads;
    std::vector<std::string> expected;
  };
  // Rows whose text holds a zero byte pass an explicit length to std::string, because the
  // constructor from a plain literal would stop at that byte and the part behind it would never
  // reach the file. Change the length together with the text.
  const std::vector<Case> cases = {
      {"plain only", std::string(kList), "", true, {"a.dll", "b.dll"}},
      {"plain missing, companion", std::nullopt, kList, true, {"a.dll", "b.dll"}},
      {"plain malformed, companion", std::string("<Root><File FileName=\"x\"></Root"),
       "<Root><File FileName=\"from-companion\"/></Root>", true, {"from-companion"}},
      {"plain wins over companion", std::string("<Root><File FileName=\"plain\"/></Root>"),
       "<Root><File FileName=\"companion\"/></Root>", true, {"plain"}},
      {"companion with CR LF", std::nullopt, "<Root>\r\n<File\r\nFileName=\"crlf\"/>\r</Root>\r\n", true, {"crlf"}},
      {"companion ends at a zero byte", std::nullopt, std::string("<Root><File FileName=\"z\"/></Root>\0<<<", 38), true,
       {"z"}},
      // A zero byte right behind a four-byte lead byte: the text ends there.
      {"companion cut by a zero byte behind lead bytes", std::nullopt,
       std::string("<?xml version=\"1.0\"?><Root><File FileName=\"&\xd9mp;&lt;&#x3e2d;&.#2"
                   "\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\xf1\0"
                   "13;\" MD5=\"\" Size=\"\"/></Root>",
                   116),
       false, {}},
      {"plain file ends behind lead bytes", std::string("<Root><File FileName=\"\xf1\xf1\xf1\xf1\xf1\xf1\xf1"), "",
       false, {}},
      {"both malformed", std::string("<Root"), "<Root", false, {}},
      {"neither there", std::nullopt, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's companion from standing in for the next row's
    // missing plain file.
    TempDir dir;
    if (c.plain) put(dir / "PlatformFileList.xml", *c.plain);
    if (!c.companion.empty()) put(dir / "PlatformFileList.eml", scramble(c.companion));
    FileList list;
    EXPECT_EQ(ParseFileListInOrder(dir.folder() + "PlatformFileList.xml", list), c.loads);
    // Compared for failing rows too: entries are handed over only after the document has loaded,
    // so the list must still be empty then.
    EXPECT_EQ(testing::file_names(list), c.expected);
  }
}

TEST(UpdateXml, ScrambledFileRules) {
  TempDir dir;
  // An empty companion fails without a document error; a missing one sets
  // TinyXML's open error.
  put(dir / "empty.eml", "");
  // One document serves both calls. LoadScrambledXmlFile clears content and error first, so each
  // check sees the outcome of its own call alone.
  TiXmlDocument document;
  EXPECT_FALSE(LoadScrambledXmlFile(document, dir.folder() + "empty.eml"));
  EXPECT_FALSE(document.Error());
  EXPECT_FALSE(LoadScrambledXmlFile(document, dir.folder() + "missing.eml"));
  EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);

  // In a name of 13 characters the third from last is index 10, the "x". The next two checks mark
  // the limit: four characters stay as they are, five are changed.
  EXPECT_EQ(CompanionPath("UpdateCfg.xml"), "UpdateCfg.eml");
  EXPECT_EQ(CompanionPath("a.xm"), "a.xm");
  EXPECT_EQ(CompanionPath("a.xml"), "a.eml");

  // A short relative path is read again unchanged, now as a scrambled file.
  put(dir / "abcd", scramble("<Root><File FileName=\"short\"/></Root>"));
  // The path must be four characters long for CompanionPath to return it unchanged, so the file is
  // addressed relative to the folder; with the folder in front, the third-from-last letter would
  // be replaced and another file looked for.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  FileList list;
  const bool loaded = ParseFileListInOrder("abcd", list);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(testing::file_names(list), std::vector<std::string>{"short"});

  // The XOR is its own inverse and the key repeats every 20 bytes.
  std::string bytes(45, '\0');
  // 45 bytes cover two full rounds of the key and five bytes of a third. The values run from 1 to
  // 309 and wrap in the cast, yet no two are equal, so a shifted key position shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  std::string twice = bytes;
  Unscramble(twice);
  EXPECT_EQ(twice, scramble(bytes));
  Unscramble(twice);
  EXPECT_EQ(twice, bytes);
  // XOR with zero yields the key byte itself, so bytes 20 to 39 show the key's second round and
  // byte 40 its restart, since 40 mod 20 is 0.
  std::string zeros(41, '\0');
  Unscramble(zeros);
  EXPECT_EQ(zeros.substr(20, 20), test_key());
  EXPECT_EQ(zeros[40], test_key()[0]);
}

TEST(UpdateXml, FileListEntries) {
  TempDir dir;
  put(dir / "list.xml",
      "<Top/><Root><File FileName=\"b\" MD5=\"first\" Size=\" -12abc\"/><File FileName=\"a\"/>"
      "<File FileName=\"b\" MD5=\"second\" Size=\"7\"/><File FileName=\"#..\\c.dll\" MD5=\"m\" Size=\"x\"/></Root>");
  FileListMap map;
  ASSERT_TRUE(ParseFileList(dir.folder() + "list.xml", map));
  // Four File elements with "b" twice leave three keys. The count is asserted first because
  // map[...] below would quietly add a name that is absent.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.begin()->first, "#..\\c.dll");  // byte order: '#' before letters
  EXPECT_EQ(map["b"].MD5, "first");
  // Reading stops at the first character that is no digit, so " -12abc" gives -12; "x" and a
  // missing Size both give 0.
  EXPECT_EQ(map["b"].Size, -12);
  EXPECT_EQ(map["a"].MD5, "");
  EXPECT_EQ(map["a"].Size, 0);
  EXPECT_EQ(map["#..\\c.dll"].Size, 0);
  EXPECT_TRUE(map["a"].install);

  FileList list;
  ASSERT_TRUE(ParseDownloadList(dir.folder() + "list.xml", list));
  EXPECT_EQ(testing::file_names(list), (std::vector<std::string>{"b", "a", "b", "#..\\c.dll"}));
  EXPECT_EQ(list[2].MD5, "second");

  put(dir / "norootfile.xml", "<Other><File FileName=\"a\"/></Other>");
  put(dir / "emptyroot.xml", "<Root/>");
  FileListMap none;
  EXPECT_FALSE(ParseFileList(dir.folder() + "norootfile.xml", none));
  EXPECT_TRUE(ParseFileList(dir.folder() + "emptyroot.xml", none));
  // Covers both calls above: a document without Root fails and adds nothing, while an empty Root
  // succeeds and adds nothing.
  EXPECT_TRUE(none.empty());

  EXPECT_EQ(StripFileNameMark("#..\\a.dll"), "..\\a.dll");
  EXPECT_EQ(StripFileNameMark("##a"), "#a");
  EXPECT_EQ(StripFileNameMark("a#"), "a#");
}

// GBK names whose bytes look like UTF-8 lead bytes (咫 is E5 EB) or hold a
// backslash trail byte (乗 is 81 5C) come back byte for byte, although the
// saved list declares UTF-8.
TEST(UpdateXml, SavedGbkNamesReadBack) {
  TempDir dir;
  FileListMap map;
  // The lead byte E5 announces three bytes in UTF-8, so E5, EB and the closing quote would be read
  // as one character. The last name holds markup characters that must be escaped on writing and
  // restored on reading.
  const std::vector<std::string> gbk = {"bin\\\xE5\xEB", "\x81\x5C\\x.dll", "\xD6\xD0\xCE\xC4.txt", "plain&<\">.txt"};
  std::int32_t size = 1;
  // Braced initialisers are evaluated left to right, so the MD5 text uses the size before the
  // increment: "md5-1" goes with 1, "md5-4" with 4.
  for (const auto& name : gbk) map[name] = FileListEntry{name, "md5-" + std::to_string(size), size++, true};
  map["\x81\x5C\\x.dll"].install = false;  // not written
  const _tstringA path = dir.folder() + "TmpClientFileList.xml";
  ASSERT_TRUE(SaveFileList(path, map));
  const std::string written = slurp(dir / "TmpClientFileList.xml");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>", 0), 0u);
  EXPECT_NE(written.find("FileName=\"bin\\\xE5\xEB\""), std::string::npos);

  // Read as declared, TinyXML cannot take the list back.
  TiXmlDocument as_declared;
  EXPECT_FALSE(as_declared.LoadFile((dir / "TmpClientFileList.xml").c_str()));

  FileListMap back;
  // Succeeds where LoadFile failed because LoadXmlFile parses again in the legacy encoding, which
  // takes one byte as one character.
  ASSERT_TRUE(ParseFileList(path, back));
  ASSERT_EQ(back.size(), map.size());
  for (const auto& [name, entry] : map) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(back.count(name));
    EXPECT_EQ(back[name].MD5, entry.MD5);
    EXPECT_EQ(back[name].Size, entry.Size);
    // Holds also for the entry saved with install false: the flag is not in the document, and
    // read_entry sets it to true.
    EXPECT_TRUE(back[name].install);
  }
  // Saving again gives the same bytes.
  ASSERT_TRUE(SaveFileList(path, back));
  EXPECT_EQ(slurp(dir / "TmpClientFileList.xml"), written);

  EXPECT_FALSE(SaveFileList(dir.folder() + "missing/TmpClientFileList.xml", map));
}

// The outputs are expected values for failing rows as well, since ParseUpdateCfg leaves in place
// what it had set before it gave up.
struct CfgCase {
  const char* name;
  std::string document;
  bool use_internet_update;
  bool ok;
  std::string client_version;  // after; the caller starts with "old" and "old-inner"
  std::string inner_version;
  std::vector<std::string> netcom;
  std::vector<std::string> telecom;
  bool domain_form;
};

std::string cfg(const std::string& version, const std::string& domain, const std::string& sections) {
  return "<?xml version=\"1.0\"?><Root><Version>" + version + "</Version>" + domain + sections + "</Root>";
}

const std::string kVersion = "<ClientVersion>2.0.1</ClientVersion><InnerVersion>37</InnerVersion>";
// BakCDNDoMain must be present for the domain form, but its text appears in none of the resulting
// URLs.
const std::string kDomain =
    "<DoMain><NormalDomain>up.example:8080</NormalDomain><BakCDNDoMain>cdn.example</BakCDNDoMain>"
    "<BakHttpIPPort>10.0.0.9:81</BakHttpIPPort></DoMain>";
// In the domain form only the first Telecom URL, "a/b", is used; "c/d" and the Netcom list must
// leave no trace in the outputs.
const std::string kSection =
    "<InternetUpdate><Netcom><UpdateInfoURL>http://n1/</UpdateInfoURL><Other/><UpdateInfoURL>http://n2/</UpdateInfoURL>"
    "</Netcom><Telecom><UpdateInfoURL>a/b</UpdateInfoURL><UpdateInfoURL>c/d</UpdateInfoURL></Telecom></InternetUpdate>";
const std::string kListSection =
    "<InternetUpdate><Netcom><UpdateInfoURL>http://n1/</UpdateInfoURL><UpdateInfoURL>http://n2/</UpdateInfoURL>"
    "</Netcom><Telecom><UpdateInfoURL>http://t1/</UpdateInfoURL></Telecom></InternetUpdate>";

TEST(UpdateXml, UpdateConfiguration) {
  const std::vector<std::string> domain_three = {"https://up.example:8080\\a/b", "http://up.example:8080\\a/b",
                                                 "http://10.0.0.9:81\\a/b"};
  // The failing rows pin the order of the checks. InternetUpdate is looked for before the versions
  // are read, so without it they stay "old", even when RDTest is asked for. A missing RDTest or
  // Netcom is noticed later, with the versions already replaced, and a Telecom without a URL fails
  // after Netcom has delivered "n".
  const std::vector<CfgCase> cases = {
      {"domain form", cfg(kVersion, kDomain, kSection), true, true, "2.0.1", "37", {}, domain_three, true},
      {"domain form without BakCDNDoMain",
       cfg(kVersion,
           "<DoMain><NormalDomain>up.example:8080</NormalDomain><BakHttpIPPort>10.0.0.9:81</BakHttpIPPort></DoMain>",
           kSection),
       true, false, "old", "old-inner", {}, {}, true},
      {"list form", cfg(kVersion, "", kListSection), true, true, "2.0.1", "37", {"http://n1/", "http://n2/"},
       {"http://t1/"}, false},
      {"list form without Netcom",
       cfg(kVersion, "", "<InternetUpdate><Telecom><UpdateInfoURL>t</UpdateInfoURL></Telecom></InternetUpdate>"), true,
       false, "2.0.1", "37", {}, {}, false},
      {"list form, Telecom without a URL",
       cfg(kVersion, "", "<InternetUpdate><Netcom><UpdateInfoURL>n</UpdateInfoURL></Netcom><Telecom/></InternetUpdate>"),
       true, false, "2.0.1", "37", {"n"}, {}, false},
      {"RDTest asked, only InternetUpdate there", cfg(kVersion, "", kListSection), false, false, "2.0.1", "37", {}, {},
       false},
      {"RDTest asked and there",
       cfg(kVersion, "",
           kListSection +
               "<RDTest><Netcom><UpdateInfoURL>rn</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>rt</UpdateInfoURL>"
               "</Telecom></RDTest>"),
       false, true, "2.0.1", "37", {"rn"}, {"rt"}, false},
      {"RDTest without InternetUpdate",
       cfg(kVersion, "",
           "<RDTest><Netcom><UpdateInfoURL>rn</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>rt</UpdateInfoURL>"
           "</Telecom></RDTest>"),
       false, false, "old", "old-inner", {}, {}, false},
      {"empty ClientVersion, no InnerVersion", cfg("<ClientVersion></ClientVersion>", "", kListSection), true, true,
       "old", "old-inner", {"http://n1/", "http://n2/"}, {"http://t1/"}, false},
      {"no ClientVersion", cfg("<InnerVersion>5</InnerVersion>", "", kListSection), true, false, "old", "old-inner", {},
       {}, false},
      {"no Version", "<Root>" + kListSection + "</Root>", true, false, "old", "old-inner", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "UpdateCfg.xml", c.document);
    _tstringA client = "old", inner = "old-inner";
    std::vector<_tstringA> netcom, telecom;
    // Starts as the opposite of the expected value, so the check passes only if the parser really
    // wrote it.
    bool domain_form = !c.domain_form;
    EXPECT_EQ(ParseUpdateCfg(dir.folder() + "UpdateCfg.xml", client, inner, netcom, telecom, domain_form,
                             c.use_internet_update),
              c.ok);
    EXPECT_EQ(client, c.client_version);
    EXPECT_EQ(inner, c.inner_version);
    EXPECT_EQ(std::vector<std::string>(netcom.begin(), netcom.end()), c.netcom);
    EXPECT_EQ(std::vector<std::string>(telecom.begin(), telecom.end()), c.telecom);
    // Without a Version element the parser returns before it sets domain_form, so there is no
    // result to compare.
    if (c.document.find("<Version>") != std::string::npos) {
      EXPECT_EQ(domain_form, c.domain_form);
    }
  }
}

}  // namespace
}  // namespace vornw::launcher
