/*
 * Exercises reading, writing, listing and deleting in INI-style profile files, mostly by comparing
 * whole file contents byte for byte. A typical test puts raw bytes in a fresh file or lets the
 * writer create it, calls the profile functions, then checks both the returned text and what is
 * left on disk. Values pass in and out as UTF-8, except in the ANSI variant, while the file keeps
 * its own encoding: code page 936, UTF-16 or UTF-8 with a byte-order mark. Python serves as a
 * second implementation, to make or decode files independently of the code under test.
 */
#include "platform/profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/code_page.h"
#include "testkit/support/platform/test_support.h"

namespace vornw::platform {
namespace {
using testing::put;
using testing::slurp;

// Writes each unit low byte first, so U+4E2D becomes the bytes 2D 4E. A surrogate pair passes
// through as two units, giving four bytes.
std::string utf16le(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The test framework builds a new fixture for each test, so a test relies on no file left by
// another. The code page is shared by the whole process and is therefore set again before each
// test.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte expectations below depend on this page: in it 中文 is D6 D0 CE C4, and characters outside
    // it cannot be stored.
    set_ansi_code_page_for_testing(936);
    ASSERT_FALSE(dir_.path().empty());
  }
  // Returns the text the script printed. Each call overwrites the same script.py, so the calls of
  // one test must follow one another.
  std::string python(const std::string& script) {
    testing::put(dir_ / "script.py", script);
    return testing::capture(testing::python_program() + " " + (dir_ / "script.py").string());
  }
  testing::TempDir dir_;
};

TEST_F(ProfileTest, WriteCreatesFileAndSectionAndReadsBack) {
  const auto file = dir_ / "linknode.cfg";
  ASSERT_TRUE(write_private_profile_string("WebUrl", "Mainexe", "Vorn.net.exe", file).has_value());
  // The exact bytes fix the written form: CR LF line ends, no blanks around the equals sign and no
  // blank line before or after the section.
  EXPECT_EQ(slurp(file), "[WebUrl]\r\nMainexe=Vorn.net.exe\r\n");
  EXPECT_EQ(get_private_profile_string("WebUrl", "Mainexe", "", file), "Vorn.net.exe");

  // Second key appended at the end of its section, a second section at the end.
  ASSERT_TRUE(write_private_profile_string("WebUrl", "debuggerlog", "1", file).has_value());
  ASSERT_TRUE(write_private_profile_string("VornNet", "GUID", "abc", file).has_value());
  // Differs from the stored names only in case, so it must replace the first line rather than add
  // a section or key. The file keeps its own spelling, Mainexe.
  ASSERT_TRUE(write_private_profile_string("weburl", "MAINEXE", "Vorn.newnet.exe", file).has_value());
  EXPECT_EQ(slurp(file),
            "[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n[VornNet]\r\nGUID=abc\r\n");
}

// One file holds every odd line form at once, so a mistake in one rule may also show in its
// neighbours. The default "dflt" appears nowhere in the file, which tells an absent key from an
// empty value.
TEST_F(ProfileTest, ReadingRules) {
  const auto file = dir_ / "rules.ini";
  put(file,
      "; comment line\r\n"
      "top=outside\r\n"
      "[WebUrl]\r\n"
      "  Mainexe =  \"Vorn.net.exe\"  \r\n"
      "debuggerlog=\t1 \r\n"
      "single='a b'\r\n"
      "half=\"abc\r\n"
      "mixed=\"abc'\r\n"
      "inner=a \"b\" c\r\n"
      "empty=\r\n"
      "noequals\r\n"
      ";hidden=x\r\n"
      "dup=first\r\n"
      "DUP=second\r\n"
      "eq=a=b\r\n"
      "wide=\xD6\xD0\xCE\xC4\r\n"
      "[ Spaced ]\nkey=lf only\n"
      "[weburl]\r\n"
      "later=x\r\n"
      "[Other]\r\n"
      "Mainexe=Other.exe");
  const struct {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"WebUrl", "Mainexe", "Vorn.net.exe"},   // trimmed, one pair of quotes removed
      {"WEBURL", "DEBUGGERLOG", "1"},          // case of section and key ignored
      {"WebUrl", "single", "a b"},
      {"WebUrl", "half", "\"abc"},             // not wholly enclosed
      {"WebUrl", "mixed", "\"abc'"},
      {"WebUrl", "inner", "a \"b\" c"},
      {"WebUrl", "empty", ""},                 // present but empty: not the default
      {"WebUrl", "noequals", "dflt"},
      {"WebUrl", ";hidden", "dflt"},           // comments are not keys
      {"WebUrl", "dup", "first"},              // first match wins
      {"WebUrl", "eq", "a=b"},                 // split at the first "="
      {"WebUrl", "wide", "中文"},              // ANSI code page decoded
      {"Spaced", "key", "lf only"},
      {"WebUrl", "later", "dflt"},             // only the first section of a name counts
      {"Other", "Mainexe", "Other.exe"},       // last line without a line end
      {"", "top", "dflt"},                     // lines before any section belong to none
      {"Missing", "Mainexe", "dflt"},
  };
  for (const auto& c : cases) {
    // All rows share one check, so the trace is what names the failing section and key.
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(get_private_profile_string(c.section, c.key, "dflt", file), c.expected);
  }
  EXPECT_EQ(get_private_profile_string("WebUrl", "Mainexe", "d", dir_ / "absent.ini"), "d");
  // Trailing blanks are taken off the default as well, so "fallback   " comes back without its
  // three spaces.
  EXPECT_EQ(get_private_profile_string("WebUrl", "nokey", "fallback   ", file), "fallback");

  // Names come in file order with the spelling of their first appearance. The second header,
  // [weburl], counts as a repeat and is not listed, and the blanks inside [ Spaced ] are gone.
  EXPECT_EQ(get_private_profile_section_names(file),
            (std::vector<std::string>{"WebUrl", "Spaced", "Other"}));
  // Listing is looser than reading: "noequals" is named here although reading it gives the
  // default, and both dup and DUP appear although only the first can be read. The comment line and
  // "later", from the repeated section, stay out.
  EXPECT_EQ(get_private_profile_keys("webURL", file),
            (std::vector<std::string>{"Mainexe", "debuggerlog", "single", "half", "mixed", "inner",
                                      "empty", "noequals", "dup", "DUP", "eq", "wide"}));
  EXPECT_TRUE(get_private_profile_keys("Missing", file).empty());
}

// The size counts a closing zero unit, so size n yields at most n - 1 units: 5 gives four letters
// and 1 gives none. Size 0 gives an empty text too.
TEST_F(ProfileTest, BufferCutsByUtf16Units) {
  const auto file = dir_ / "cut.ini";
  ASSERT_TRUE(write_private_profile_string("s", "long", std::string(2000, 'x'), file).has_value());
  // 2000 letters are cut to 1023 when no size is passed, which by the same rule means a default
  // size of 1024.
  EXPECT_EQ(get_private_profile_string("s", "long", "", file).size(), 1023u);
  EXPECT_EQ(get_private_profile_string("s", "long", "", file, 5), "xxxx");
  EXPECT_EQ(get_private_profile_string("s", "long", "", file, 1), "");
  EXPECT_EQ(get_private_profile_string("s", "long", "", file, 0), "");
  // The default is cut the same way.
  EXPECT_EQ(get_private_profile_string("s", "none", "abcdef", file, 4), "abc");

  // Chinese characters are one unit each; in a UTF-16 file a character outside
  // the basic plane is two, and a cut between them leaves U+FFFD.
  put(file, utf16le(u"\uFEFF[s]\r\nk=\u4E2D\u6587\U0001F600a"));
  // The value is five units: 4E2D, 6587, D83D, DE00 and "a". Size 3 keeps the first two, and size
  // 4 keeps three, ending on the lone D83D, which has no UTF-8 form and becomes EF BF BD.
  EXPECT_EQ(get_private_profile_string("s", "k", "", file), "中文😀a");
  EXPECT_EQ(get_private_profile_string("s", "k", "", file, 3), "中文");
  EXPECT_EQ(get_private_profile_string("s", "k", "", file, 4), "中文\xEF\xBF\xBD");
}

// Here the size counts bytes of the code page. 沃恩 is CE D6 B6 F7, so size 4 keeps three bytes and
// leaves half of the second character in place, with no replacement character.
TEST_F(ProfileTest, AnsiVariantCutsByBytes) {
  const auto file = dir_ / "linknode.cfg";
  ASSERT_TRUE(write_private_profile_string("WebUrl", "Mainexe", "沃恩.exe", file).has_value());
  EXPECT_EQ(get_private_profile_string_ansi("WebUrl", "Mainexe", "", file), "\xCE\xD6\xB6\xF7.exe");
  EXPECT_EQ(get_private_profile_string_ansi("WebUrl", "Mainexe", "", file, 4), "\xCE\xD6\xB6");
  // The default is taken as code page bytes too and comes back unconverted.
  EXPECT_EQ(get_private_profile_string_ansi("WebUrl", "Missing", "\xD6\xD0", file), "\xD6\xD0");
}

// Digits are read up to the first other character, so "12abc" gives 12. With no digits at all, as
// in "abc" or an empty value, the default -1 is returned. Blanks and quotes are removed before the
// number is read. 4294967297 is 2^32 + 1 and wraps to 1 in 32 bits.
TEST_F(ProfileTest, IntegerValues) {
  const auto file = dir_ / "int.ini";
  put(file, "[n]\r\na=42\r\nb= -17 \r\nc=12abc\r\nd=abc\r\ne=\r\nf=+5\r\ng=\"7\"\r\nh=4294967297\r\n");
  const struct {
    const char* key;
    int expected;
  } cases[] = {{"a", 42}, {"b", -17}, {"c", 12}, {"d", -1}, {"e", -1},
               {"f", 5},  {"g", 7},   {"h", 1},  {"missing", -1}};
  for (const auto& c : cases) EXPECT_EQ(get_private_profile_int("n", c.key, -1, file), c.expected) << c.key;
}

TEST_F(ProfileTest, WritesLeaveOtherLinesAsTheyAre) {
  const auto file = dir_ / "keep.ini";
  // Mixes what a rewrite could disturb: one LF line among CR LF ones, a line without an equals
  // sign, blank lines between sections, code page bytes and a last line without a line end.
  const std::string before =
      "; made by hand\r\n"
      "[WebUrl]\r\n"
      "Mainexe = Old.exe\n"
      "  odd line without equals\r\n"
      "; trailing comment\r\n"
      "\r\n"
      "[Next]\r\n"
      "x=\xD6\xD0\r\n"
      "\r\n"
      "[Last]\r\n"
      "y=1";
  put(file, before);
  // The blanks around the equals sign go with the old value, since the whole line is built anew,
  // but its single LF stays.
  ASSERT_TRUE(write_private_profile_string("webUrl", "mainexe", "Vorn.net.exe", file).has_value());
  // Replaced in place with the file's spelling of the key and its own line end.
  EXPECT_EQ(slurp(file),
            "; made by hand\r\n[WebUrl]\r\nMainexe=Vorn.net.exe\n  odd line without equals\r\n"
            "; trailing comment\r\n\r\n[Next]\r\nx=\xD6\xD0\r\n\r\n[Last]\r\ny=1");

  // A new key goes after the section's last non-blank line, before blank lines.
  ASSERT_TRUE(write_private_profile_string("Next", "z", "中", file).has_value());
  // Appending to a file whose last line has no line end adds one first.
  ASSERT_TRUE(write_private_profile_string("Last", "w", "2", file).has_value());
  // The previous write left the file ending in CR LF, so the new section header follows directly,
  // without an extra line end.
  ASSERT_TRUE(write_private_profile_string("New", "k", "v", file).has_value());
  EXPECT_EQ(slurp(file),
            "; made by hand\r\n[WebUrl]\r\nMainexe=Vorn.net.exe\n  odd line without equals\r\n"
            "; trailing comment\r\n\r\n[Next]\r\nx=\xD6\xD0\r\nz=\xD6\xD0\r\n\r\n[Last]\r\ny=1\r\n"
            "w=2\r\n[New]\r\nk=v\r\n");
}

// A missing value deletes the key, and a missing key deletes the whole section with its lines.
// Names are matched without regard to case here too, as "X" and "B" show.
TEST_F(ProfileTest, Deleting) {
  const auto file = dir_ / "del.ini";
  put(file, "[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3\r\n[c]\r\nq=4\r\n");
  ASSERT_TRUE(write_private_profile_string("a", "X", std::nullopt, file).has_value());
  EXPECT_EQ(slurp(file), "[a]\r\ny=2\r\n[b]\r\nz=3\r\n[c]\r\nq=4\r\n");
  ASSERT_TRUE(write_private_profile_string("B", std::nullopt, std::nullopt, file).has_value());
  EXPECT_EQ(slurp(file), "[a]\r\ny=2\r\n[c]\r\nq=4\r\n");
  // Deleting what is not there changes nothing and creates nothing.
  ASSERT_TRUE(write_private_profile_string("a", "none", std::nullopt, file).has_value());
  ASSERT_TRUE(write_private_profile_string("none", std::nullopt, std::nullopt, file).has_value());
  EXPECT_EQ(slurp(file), "[a]\r\ny=2\r\n[c]\r\nq=4\r\n");
  // Deleting from a file that does not exist counts as success, because the key is already absent.
  ASSERT_TRUE(write_private_profile_string("a", "k", std::nullopt, dir_ / "never.ini").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.ini"));
}

TEST_F(ProfileTest, Utf16FileStaysUtf16) {
  const auto file = dir_ / "wide.ini";
  // Python's "utf-16" codec writes a byte-order mark and little-endian units.
  python("open('" + file.string() +
         "', 'wb').write('[VornNet]\\r\\nName=沃恩😀\\r\\n'.encode('utf-16'))\n");
  // Confirms that the starting file really has the little-endian mark, without which the rest
  // would test another encoding.
  ASSERT_EQ(slurp(file).substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(get_private_profile_string("vornnet", "name", "", file), "沃恩😀");
  // The Tamil letter is not in code page 936, so it survives only if the new line is written as
  // UTF-16 without passing through the ANSI page.
  ASSERT_TRUE(write_private_profile_string("VornNet", "GUID", "ஆ-unicode", file).has_value());
  const std::string decoded =
      python("import sys; sys.stdout.buffer.write(open('" + file.string() +
             "', 'rb').read().decode('utf-16').encode('utf-8'))\n");
  // The decoder consumes the mark at the start. A second mark written with the added line would
  // show up here as an extra character.
  EXPECT_EQ(decoded, "[VornNet]\r\nName=沃恩😀\r\nGUID=ஆ-unicode\r\n");
}

TEST_F(ProfileTest, Utf8BomFileStaysUtf8) {
  const auto file = dir_ / "bom.ini";
  put(file, "\xEF\xBB\xBF[Source]\r\nName=沃恩\r\n");
  EXPECT_EQ(get_private_profile_string("Source", "Name", "", file), "沃恩");
  ASSERT_TRUE(write_private_profile_string("Source", "Other", "英雄", file).has_value());
  EXPECT_EQ(slurp(file), "\xEF\xBB\xBF[Source]\r\nName=沃恩\r\nOther=英雄\r\n");
  // Removing the only section leaves just the three mark bytes, so a later write still finds the
  // file marked as UTF-8.
  ASSERT_TRUE(write_private_profile_string("Source", std::nullopt, std::nullopt, file).has_value());
  EXPECT_EQ(slurp(file), "\xEF\xBB\xBF");
}

TEST_F(ProfileTest, AnsiFilesRoundTripWithAnIndependentIniTool) {
  const auto file = dir_ / "settings.cfg";
  // configparser writes "key = value" lines with LF endings, here in GBK.
  python(
      "import configparser\n"
      "c = configparser.ConfigParser()\n"
      "c.optionxform = str\n"
      "c['GameSetting'] = {'InstallPath': 'D:\\\\Games\\\\Ardent英雄', 'SavePath': '下载'}\n"
      "c['VornNet'] = {'Version': '1.0.3'}\n"
      "with open('" + file.string() + "', 'w', encoding='gbk') as f: c.write(f)\n");
  // The tool wrote "InstallPath = D:\..." with blanks around the equals sign, and they must not
  // become part of the key or the value.
  EXPECT_EQ(get_private_profile_string("GameSetting", "InstallPath", "", file), "D:\\Games\\Ardent英雄");
  EXPECT_EQ(get_private_profile_string("gamesetting", "savepath", "", file), "下载");
  EXPECT_EQ(get_private_profile_keys("GameSetting", file),
            (std::vector<std::string>{"InstallPath", "SavePath"}));

  ASSERT_TRUE(write_private_profile_string("VornNet", "GUID", "新设备", file).has_value());
  ASSERT_TRUE(write_private_profile_string("GameSetting", "SavePath", "E:\\下载", file).has_value());
  // Characters that GBK cannot hold are written as "?", as the ANSI function does.
  ASSERT_TRUE(write_private_profile_string("VornNet", "Emoji", "a😀", file).has_value());
  // Keys keep their case only because optionxform is replaced by str; by default configparser
  // turns them to lower case, on writing and on reading.
  const std::string reread = python(
      "import configparser, sys\n"
      "c = configparser.ConfigParser()\n"
      "c.optionxform = str\n"
      "c.read('" + file.string() + "', encoding='gbk')\n"
      "out = '|'.join([c['VornNet']['GUID'], c['VornNet']['Version'], c['GameSetting']['SavePath'],"
      " c['GameSetting']['InstallPath'], c['VornNet']['Emoji']])\n"
      "sys.stdout.buffer.write(out.encode('utf-8'))\n");
  // The emoji takes two UTF-16 units but becomes a single "?", so the replacement goes by
  // character.
  EXPECT_EQ(reread, "新设备|1.0.3|E:\\下载|D:\\Games\\Ardent英雄|a?");
}

TEST_F(ProfileTest, WriteErrors) {
  // The folder is not created.
  auto missing = write_private_profile_string("s", "k", "v", dir_ / "fwreport" / "data.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), sys_error_text(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fwreport"));

  // Texts that would change the file's structure are refused.
  const auto file = dir_ / "linknode.cfg";
  put(file, "[WebUrl]\r\nMainexe=Vorn.net.exe\r\n");
  // Each row would be read back as something else. The key "a=b" with value "x" would make the
  // line "a=b=x", which reads as key "a" with value "b=x". A CR or LF would start a new line, so
  // either one alone is refused.
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } refused[] = {{"WebUrl", "Mainexe", "x\r\n[Evil]\r\na=b"},
                 {"WebUrl", "Main\nexe", "x"},
                 {"Web\rUrl", "Mainexe", "x"},
                 {"WebUrl", "a=b", "x"}};
  for (const auto& r : refused) {
    auto st = write_private_profile_string(r.section, r.key, r.value, file);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), sys_error_text(EINVAL));
  }
  // Checked after all the refusals, so none of them may have touched the file before failing.
  EXPECT_EQ(slurp(file), "[WebUrl]\r\nMainexe=Vorn.net.exe\r\n");
}

TEST_F(ProfileTest, ReadOnlyFileFailsForAnUnprivilegedWriter) {
  // The other account may create and rename files in this folder, so a failure below comes from
  // the file's own mode. A writer that replaces files by renaming must therefore check the old
  // file's permission itself.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const auto file = dir_ / "linknode.cfg";
  put(file, "[WebUrl]\r\nMainexe=Other.exe\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // Permission bits do not stop root, so the attempt runs under another account. The result tells
  // the outcomes apart: 1 the write succeeded, 2 the wrong error text, 3 the read failed, 0 as
  // expected.
  const int rc = testing::as_nobody([&] {
    auto st = write_private_profile_string("WebUrl", "Mainexe", "Vorn.net.exe", file);
    if (st) return 1;
    if (st.error() != sys_error_text(EACCES)) return 2;
    // Reading still works.
    return get_private_profile_string("WebUrl", "Mainexe", "", file) == "Other.exe" ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(file), "[WebUrl]\r\nMainexe=Other.exe\r\n");
}

// A file that is there but cannot be read is not taken for a missing one: the
// write fails with the reader's text and nothing is put in its place.
TEST_F(ProfileTest, AnUnreadableFileIsNotWrittenAfresh) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const auto write_only = dir_ / "write-only.cfg";
  put(write_only, "[WebUrl]\r\nMainexe=Other.exe\r\n");
  ASSERT_EQ(::chmod(write_only.c_str(), 0222), 0);
  std::filesystem::create_directory(dir_ / "folder.cfg");
  put(dir_ / "target.cfg", "[WebUrl]\r\nMainexe=Other.exe\r\n");
  std::filesystem::create_symlink(dir_ / "target.cfg", dir_ / "link.cfg");
  // Opening a FIFO to read normally waits for a writer, and there is none here, so this case also
  // shows that the open does not hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.cfg").c_str(), 0666), 0);
  // An error of 0 stands for the fixed text "Not a regular file", which has no system error
  // number. Only the write-only file needs the other account, since the remaining three fail by
  // their kind and not by their permissions.
  const struct {
    std::filesystem::path file;
    bool as_other_account;
    int error;
  } cases[] = {{write_only, true, EACCES},
               {dir_ / "folder.cfg", false, EISDIR},
               {dir_ / "link.cfg", false, ELOOP},
               {dir_ / "fifo.cfg", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto write = [&c] {
      auto st = write_private_profile_string("WebUrl", "Mainexe", "Vorn.net.exe", c.file);
      if (st) return 1;
      const std::string wanted = c.error != 0 ? sys_error_text(c.error) : "Not a regular file";
      return st.error() == wanted ? 0 : 2;
    };
    EXPECT_EQ(c.as_other_account ? testing::as_nobody(write) : write(), 0);
  }
  // Makes the file readable again, because slurp could not open it with mode 0222 unless run as
  // root.
  ASSERT_EQ(::chmod(write_only.c_str(), 0644), 0);
  EXPECT_EQ(slurp(write_only), "[WebUrl]\r\nMainexe=Other.exe\r\n");
  // The link was neither followed, which would have changed this target, nor replaced by a regular
  // file, as the link's type below shows.
  EXPECT_EQ(slurp(dir_ / "target.cfg"), "[WebUrl]\r\nMainexe=Other.exe\r\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder.cfg"));
  EXPECT_EQ(std::filesystem::symlink_status(dir_ / "link.cfg").type(), std::filesystem::file_type::symlink);
}

// A write reads the file, changes it and stores it again, so two writers starting from the same
// contents would drop one another's key. Six threads with ten distinct keys each must leave
// exactly 60.
TEST_F(ProfileTest, ConcurrentWritersLoseNoKey) {
  const auto file = dir_ / "usercache.db";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, because the loop changes it while earlier threads
    // are still building their keys.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(write_private_profile_string("FENWICKDATA", key, key, file).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_private_profile_keys("FENWICKDATA", file).size(), 60u);
  EXPECT_EQ(get_private_profile_string("FENWICKDATA", "k5_9", "", file), "k5_9");
}

}  // namespace
}  // namespace vornw::platform
