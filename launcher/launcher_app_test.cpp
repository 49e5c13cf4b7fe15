// The launcher program's rules that need no peer: the command-line passes,
// the client's executable, the system splitter, version folders, event names
// and the skin's buttons, bar and paint.
#include <cairo.h>

#include <filesystem>

#include "launcher/command_line.h"
#include "launcher/launcher_dlg.h"
#include "launcher/launcher_telemetry.h"
#include "launcher/skin.h"
#include "testkit/support/launcher/test_support.h"
#include "launcher/version_folders.h"
#include "platform/profile.h"

namespace vornw::launcher {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// Tells three outcomes apart: no switch (ok, no id), a valid handoff (ok, id) and a malformed one
// (not ok, no id). WaitForPreviousClient goes on, waits or ends the start-up accordingly.
TEST(LauncherCommandLine, HandoffTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::optional<std::uint32_t> pid;
  };
  // Has to match the text in the "own id" row, which is a well-formed number and is refused only
  // because it equals this value.
  const std::uint32_t own = 4242;
  // The limits sit on either side of 32 bits: 4294967295 is 2^32 - 1 and passes, one more is
  // refused. In the capitals row the value "x" would be malformed if the switch were recognised,
  // so ok being true shows that its case matters.
  const Case cases[] = {
      {"no switch", {"--kestrel", "x"}, true, std::nullopt},
      {"largest id", {"--wait-for-client-exit", "4294967295"}, true, 4294967295u},
      {"id and more", {"--wait-for-client-exit", "17", "--kestrel", "abc"}, true, 17u},
      {"capitals are not the switch", {"--WAIT-FOR-CLIENT-EXIT", "x"}, true, std::nullopt},
      {"too large", {"--wait-for-client-exit", "4294967296"}, false, std::nullopt},
      {"sign", {"--wait-for-client-exit", "-5"}, false, std::nullopt},
      {"letter", {"--wait-for-client-exit", "12a"}, false, std::nullopt},
      {"blank", {"--wait-for-client-exit", " 12"}, false, std::nullopt},
      {"zero", {"--wait-for-client-exit", "0"}, false, std::nullopt},
      {"own id", {"--wait-for-client-exit", "4242"}, false, std::nullopt},
      {"empty", {"--wait-for-client-exit", ""}, false, std::nullopt},
      {"last", {"--wait-for-client-exit"}, false, std::nullopt},
      {"twice", {"--wait-for-client-exit", "5", "--wait-for-client-exit", "6"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as false so that the passing rows fail if ParseHandoff leaves ok unset.
    bool ok = false;
    EXPECT_EQ(ParseHandoff(c.args, own, ok), c.pid);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(LauncherCommandLine, ModeAndPassThroughTables) {
  struct ModeCase {
    std::vector<std::string> args;
    int mode;
  };
  // Unlike the handoff switch, these ignore case but must match whole. The later of the two
  // switches wins, and index 0 is examined as well, so a lone "--install-patch" gives mode 1.
  const ModeCase modes[] = {
      {{"/p/Vorn.net Launcher.exe"}, 0},
      {{"/p/l", "--INSTALL-PATCH"}, 1},
      {{"/p/l", "--install-patch", "--check-update"}, 0},
      {{"/p/l", "--check-update", "--install-patch"}, 1},
      {{"--install-patch"}, 1},
      {{"/p/l", "--install-patchx"}, 0},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(ParseInstallPatchMode(c.args), c.mode);
  }
  struct PassCase {
    std::vector<std::string> args;
    std::string value;
    std::string client_text;
  };
  // The switch is found even inside a longer argument, as "x--kestrelly" shows, and the last value
  // wins. A switch without a value gives an empty one, and the client's text then ends in the
  // blank after its first switch.
  const PassCase passes[] = {
      {{"l", "--kestrel", "abc"}, "abc", "--start-by-launcher --kestrel abc"},
      {{"l", "x--kestrelly", "abc"}, "abc", "--start-by-launcher --kestrel abc"},
      {{"l", "--kestrel"}, "", "--start-by-launcher "},
      {{"l", "--kestrel", "a", "--kestrel", "b"}, "b", "--start-by-launcher --kestrel b"},
      {{"--kestrel", "abc"}, "", "--start-by-launcher "},  // index 0 is not read
      {{"--install-patch", "--kestrel", "v"}, "v", "--start-by-launcher --kestrel v"},
  };
  for (const auto& c : passes) {
    SCOPED_TRACE(c.client_text);
    EXPECT_EQ(std::string(PassThroughValue(c.args)), c.value);
    EXPECT_EQ(std::string(ClientArgumentText(PassThroughValue(c.args))), c.client_text);
  }
  // Without a value no trailing blank remains here, in contrast to the client's text above.
  EXPECT_EQ(std::string(SelfUpdateArgumentText("")), "--install-patch");
  EXPECT_EQ(std::string(SelfUpdateArgumentText("abc")), "--install-patch --kestrel abc");
  // The text is cut to 259 bytes, on a character boundary of the code page.
  const struct {
    std::string value;
    std::size_t kept;
  } cuts[] = {
      {std::string(400, 'k'), 259},
      {std::string(228, 'k') + "\xD6\xD0", 258},      // a GBK character across the end
      {std::string(227, 'k') + "\xD6\xD0k", 259},     // one that ends on it
  };
  // The fixed text "--start-by-launcher --kestrel " takes 30 bytes. With 228 letters the two-byte
  // character would fill bytes 259 and 260, so it is dropped whole and 258 remain. With 227
  // letters it ends exactly at 259, and only the final k is lost.
  for (const auto& cut : cuts) {
    EXPECT_EQ(ClientArgumentText(cut.value).size(), cut.kept) << cut.value.size();
  }
  // The path is quoted even when it has no blank, and empty arguments add nothing after the
  // closing quote.
  EXPECT_EQ(std::string(BuildClientCommandLine("/p/Vorn.net.exe", "")), "\"/p/Vorn.net.exe\"");
  EXPECT_EQ(std::string(BuildClientCommandLine("/p/a b.exe", "--x y")), "\"/p/a b.exe\" --x y");
}

TEST(LauncherCommandLine, MainexeTable) {
  TempDir dir;
  const std::string folder = dir.path().string() + "/";
  put(dir.path() / "Vorn.newnet.exe", "x");
  // Shows that the extension is accepted in capitals.
  put(dir.path() / "UPPER.EXE", "x");
  // A folder whose name ends in .exe exists but must not be taken for the program.
  fs::create_directories(dir.path() / "dir.exe");
  fs::create_directories(dir.path() / "sub");
  // This file exists, so both "sub" rows fall back because of the separator in the value and not
  // because the file is missing.
  put(dir.path() / "sub" / "x.exe", "x");
  struct Case {
    const char* value;
    std::string expected;
  };
  const std::string fallback = folder + "\\Vorn.net.exe";
  // Blanks, tabs and the quotes around a value are stripped before the name is judged. Every
  // refused value gives the default name, whether it is malformed, missing or a folder.
  const Case cases[] = {
      {"Vorn.newnet.exe", folder + "Vorn.newnet.exe"},
      {" \t\"Vorn.newnet.exe\" ", folder + "Vorn.newnet.exe"},
      {"UPPER.EXE", folder + "UPPER.EXE"},
      {"sub\\x.exe", fallback},
      {"sub/x.exe", fallback},
      {"..exe", fallback},
      {"C:x.exe", fallback},
      {"Vorn.newnet", fallback},
      {".exe", fallback},
      {"dir.exe", fallback},
      {"missing.exe", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each row rewrites the whole configuration file, so no value carries over from the row
    // before.
    put(dir.path() / "linknode.cfg", std::string("[WebUrl]\r\nMainexe=") + c.value + "\r\n");
    // The folder without its separator gets a backslash.
    const std::string expected = c.expected == fallback ? folder.substr(0, folder.size() - 1) + "\\Vorn.net.exe"
                                                        : folder.substr(0, folder.size() - 1) + "\\" +
                                                              c.expected.substr(folder.size());
    // The table's paths are built with the folder's trailing slash, which this call leaves out. So
    // "<dir>/Vorn.newnet.exe" in the table is expected as "<dir>\Vorn.newnet.exe".
    EXPECT_EQ(std::string(GetMainExePath(folder.substr(0, folder.size() - 1))), expected);
  }
  fs::remove(dir.path() / "linknode.cfg");
  // A folder that already ends in a separator gets no second one, and a missing configuration file
  // acts like an empty value.
  EXPECT_EQ(std::string(GetMainExePath(folder)), folder + "Vorn.net.exe");
}

TEST(LauncherCommandLine, SplitterTable) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Backslashes are special only before a quote: two of them give one backslash and the quote
  // still opens, so b\\"c d" becomes b\c d, while \" gives a plain quote. Inside quotes a doubled
  // quote gives one. An empty pair of quotes is an argument of its own, but an empty line has
  // none.
  const Case cases[] = {
      {"--install-patch", {"--install-patch"}},
      {"--install-patch --kestrel abc", {"--install-patch", "--kestrel", "abc"}},
      {"\"/p/Vorn.net Launcher.exe\" a", {"/p/Vorn.net Launcher.exe", "a"}},
      {"C:\\dir\\x.exe b\\\\\"c d\"", {"C:\\dir\\x.exe", "b\\c d"}},
      {"x a\\\"b", {"x", "a\"b"}},
      {"x \"a\"\"b\"", {"x", "a\"b"}},
      {"x a\\b  \"\"", {"x", "a\\b", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

// Gives each test its own program folder and its own ProgramData, so the recorded version never
// touches the machine's real one.
class VersionFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", (dir_.path() / "pd").c_str(), 1);
    fs::create_directories(dir_.path() / "pd" / "Vorn.net");
    // The numbers 2 and 10 tell numeric order from text order, in which "2" would come last.
    fs::create_directories(program() / "Vorn.net.2");
    fs::create_directories(program() / "Vorn.net.10");
    // Carries the highest number but is a regular file; if files counted, the latest would be 11
    // and not 10.
    put(program() / "Vorn.net.11", "a file");
  }
  void TearDown() override { ::unsetenv("ProgramData"); }
  fs::path program() const { return dir_.path() / "program"; }
  std::string folder() const { return program().string() + "/"; }
  // Reads the record directly from the profile, past the functions under test, with an empty
  // default for a missing entry.
  std::string recorded() const {
    return platform::get_private_profile_string("VornNet", "Version", "", VornnetDbPath());
  }
  TempDir dir_;
};

TEST_F(VersionFolders, LatestRecordedAndBackup) {
  // Digits are read up to the first other character, and a name without any counts as 0.
  EXPECT_EQ(VersionFolderNumber("Vorn.net.beta"), 0);
  EXPECT_EQ(VersionFolderNumber("Vorn.net.12x"), 12);
  EXPECT_EQ(std::string(FindLatestVersionFolder(folder())), "Vorn.net.10");
  fs::create_directories(program() / "vorn.NET.beta");
  EXPECT_EQ(std::string(FindLatestVersionFolder(folder())), "Vorn.net.10") << "case ignored, beta counts 0";

  // Nothing recorded: the latest, recorded.
  EXPECT_EQ(std::string(GetCurrentVersionFolderIn(folder())), folder() + "Vorn.net.10/");
  EXPECT_EQ(recorded(), "Vorn.net.10");
  // A recorded folder that exists wins and nothing is written.
  ASSERT_TRUE(platform::write_private_profile_string("VornNet", "Version", "Vorn.net.2", VornnetDbPath()));
  // The write time is compared because rewriting the same name would leave the content equal and
  // go unnoticed.
  const auto before = fs::last_write_time(VornnetDbPath());
  EXPECT_EQ(std::string(GetCurrentVersionFolderIn(folder())), folder() + "Vorn.net.2/");
  EXPECT_EQ(fs::last_write_time(VornnetDbPath()), before);
  // A recorded folder that is gone: the latest again.
  fs::remove_all(program() / "Vorn.net.2");
  EXPECT_EQ(std::string(GetCurrentVersionFolderIn(folder())), folder() + "Vorn.net.10/");
  EXPECT_EQ(recorded(), "Vorn.net.10");

  // Puts version 2 back and also gives it a namesake in Backup, so that the coming backup meets a
  // name that is already taken.
  fs::create_directories(program() / "Vorn.net.2");
  fs::create_directories(program() / "Backup" / "Vorn.net.2");
  BackupOldVersionsIn(folder());
  EXPECT_TRUE(fs::is_directory(program() / "Vorn.net.2")) << "a backed-up name stays in place";
  // Version 10 is the recorded one at this point and is moved all the same: the record does not
  // exempt a folder.
  EXPECT_TRUE(fs::is_directory(program() / "Backup" / "Vorn.net.10"));
  EXPECT_TRUE(fs::is_directory(program() / "Backup" / "vorn.NET.beta"));
  EXPECT_TRUE(fs::is_regular_file(program() / "Vorn.net.11")) << "files are not version folders";
  EXPECT_FALSE(fs::exists(program() / "Backup" / ".moving")) << "the journal goes after the last move";
  // With the journal gone there is nothing to resume, which the function reports as false.
  EXPECT_FALSE(FinishInterruptedBackupIn(folder()));
}

TEST_F(VersionFolders, NoneFound) {
  TempDir empty;
  EXPECT_EQ(std::string(FindLatestVersionFolder(empty.path().string() + "/")), "");
  // The separator is appended even to an empty folder name, so the path ends in two slashes.
  EXPECT_EQ(std::string(GetCurrentVersionFolderIn(empty.path().string() + "/")), empty.path().string() + "//");
}

TEST(LauncherTelemetry, EventNames) {
  // The id is appended to the name, which is how 45 comes to end in "4545"; 59 is the exception
  // without a number. Ids that have no name, negative ones included, give "unknow" and the id.
  const std::pair<int, const char*> cases[] = {{1, "ePointLauncherRun1"},       {25, "ePointLauncherUpdateErr25"},
                                               {59, "download_rate"},           {19, "unknow19"},
                                               {101, "ePointInit101"},          {30, "ePointLaucherStartDownload30"},
                                               {-3, "unknow-3"},                {45, "ePointTest4545"}};
  for (const auto& [id, name] : cases) EXPECT_EQ(GetEventName(id), name);
}

TEST(LauncherSkin, PicturesAreEmbedded) {
  // Each entry is id, width, height. Picture 132 is 52 high, which the button test splits into
  // four frames of 13.
  const std::tuple<int, int, int> sizes[] = {{129, 646, 104}, {130, 586, 7}, {131, 675, 7}, {132, 14, 52}, {128, 32, 32}};
  for (const auto& [id, w, h] : sizes) {
    SCOPED_TRACE(id);
    SkinImage image;
    ASSERT_TRUE(LoadImageFromResource(static_cast<std::uint16_t>(id), "PNG", image));
    EXPECT_EQ(image.width(), w);
    EXPECT_EQ(image.height(), h);
  }
  SkinImage missing;
  EXPECT_FALSE(LoadImageFromResource(133, "PNG", missing));
  // Picture 129 exists as a PNG, so this shows that the type has to match as well as the id.
  EXPECT_FALSE(LoadImageFromResource(129, "BMP", missing));
  EXPECT_EQ(missing.width(), 0);
}

TEST(LauncherSkin, ButtonTable) {
  CMessageWindow owner([](unsigned, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
  // flags is 1 while the left mouse button is down. state and taken are what the button must show
  // and return after this step, and each step starts from the state the last one left.
  struct Step {
    unsigned flags;
    SkinPoint point;
    int state;
    bool taken;
  };
  struct Case {
    const char* name;
    int command_id;
    int start;
    std::vector<Step> steps;
    int commands;
  };
  // The button lies at (10, 6), 14 x 13.
  const Case cases[] = {
      {"hidden ignores the mouse", 1, 0, {{1, {12, 8}, 0, false}, {0, {12, 8}, 0, false}}, 0},
      {"disabled ignores the mouse", 1, 4, {{1, {12, 8}, 4, false}}, 0},
      {"press, leave, back to normal", 1, 1, {{1, {12, 8}, 3, false}, {1, {40, 40}, 1, false}}, 0},
      {"hover then press", 1, 1, {{0, {12, 8}, 2, false}, {1, {12, 8}, 3, false}, {1, {12, 8}, 3, true}}, 0},
      {"click posts its command", 1, 1, {{1, {12, 8}, 3, false}, {0, {12, 8}, 2, true}}, 1},
      {"command 0 keeps pressed", 0, 1, {{1, {12, 8}, 3, false}, {0, {12, 8}, 3, true}}, 0},
      {"edges are inside", 1, 1, {{0, {24, 19}, 2, false}, {0, {25, 19}, 1, false}, {0, {24, 20}, 1, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> posted;
    CMessageWindow sink([&](unsigned m, std::uintptr_t w, std::intptr_t) {
      posted.push_back(m);
      if (m == WM_COMMAND) {
        // The command id travels in the message's first parameter.
        EXPECT_EQ(w, static_cast<std::uintptr_t>(c.command_id));
      }
      return std::intptr_t{0};
    });
    ImageButton button;
    // Before Init the button is hidden, state 0, and has no position.
    EXPECT_EQ(button.state, 0);
    EXPECT_EQ(button.x, -1);
    button.Init(&sink, c.command_id, 132, 4, 10, 6);
    EXPECT_EQ(button.width, 14);
    // Four frames in a picture 52 high make each 13 high.
    EXPECT_EQ(button.frame_height, 13);
    button.SetState(c.start);
    // Both far edges belong to the button: from x 10 and width 14, column 24 is still inside and
    // 25 is not; from y 6 and height 13, row 19 is inside and 20 is not.
    for (const auto& step : c.steps) {
      EXPECT_EQ(button.OnMouse(step.flags, step.point), step.taken);
      EXPECT_EQ(button.state, step.state);
    }
    // Commands are posted, not delivered during OnMouse, so the sink's loop has to run before they
    // can be counted. This extra message is recorded too but is no WM_COMMAND, and the idle
    // callback ends the loop.
    sink.PostMessage(0xFFFF);
    sink.SetIdle([&] { sink.Quit(); }, std::chrono::milliseconds(1));
    sink.Run();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), WM_COMMAND), c.commands);
  }
}

// The colour of one pixel (ARGB, premultiplied as Cairo keeps it).
std::uint32_t Pixel(cairo_surface_t* surface, int x, int y) {
  // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
  cairo_surface_flush(surface);
  // The stride is in bytes and may exceed four times the width, so the row is found in bytes and
  // only then indexed in 32-bit pixels. Nothing checks x and y; callers must stay inside the
  // picture.
  const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

TEST(LauncherSkin, BarTableAndPaint) {
  ImageProgressBar bar;
  bar.Init(131, 130, 131, 30, 74, 60);
  EXPECT_EQ(bar.full_scale, 100) << "a full scale below 100 is 100";
  // The fill picture is 586 wide, so one percent covers 5.86 pixels.
  EXPECT_FLOAT_EQ(bar.scale, 5.86f);
  // Entries are position, visible width, first source column. At 33.3 the width is 195.138, cut to
  // 195, and the source is 586 - 195.138 = 390.862, cut to 390; the two are cut separately and add
  // up to 585.
  const std::tuple<float, int, int> cases[] = {{0, 0, 586}, {50, 293, 293}, {100, 586, 0}, {33.3f, 195, 390}};
  for (const auto& [position, width, source] : cases) {
    SCOPED_TRACE(position);
    EXPECT_EQ(bar.VisibleWidth(position), width);
    EXPECT_EQ(bar.SourceX(position), source);
  }

  SkinImage background;
  ASSERT_TRUE(LoadImageFromResource(129, "PNG", background));
  SkinImage fill;
  ASSERT_TRUE(LoadImageFromResource(130, "PNG", fill));
  DialogPicture picture;
  picture.background = &background;
  picture.bar = &bar;
  picture.percent = 50;
  SkinImage painted = RenderDialogPicture(picture);
  ASSERT_EQ(painted.width(), 646);
  ASSERT_EQ(painted.height(), 104);
  // 293 pixels from the right half of the fill picture, then the background.
  for (int x : {0, 100, 292}) {
    SCOPED_TRACE(x);
    // Row 77 is the fill's row 3, as the bar's top is at 74. The alpha byte is set on both sides
    // so that only the colours are compared.
    EXPECT_EQ(Pixel(painted.surface(), 30 + x, 77) | 0xFF000000u, Pixel(fill.surface(), 293 + x, 3) | 0xFF000000u);
  }
  // Half of 586 is 293, so this is the first column after the bar.
  EXPECT_EQ(Pixel(painted.surface(), 30 + 293, 77), Pixel(background.surface(), 30 + 293, 77));
  // Progress 0 draws no bar; above 100 the bar stays full.
  picture.percent = 0;
  SkinImage empty = RenderDialogPicture(picture);
  EXPECT_EQ(Pixel(empty.surface(), 31, 77), Pixel(background.surface(), 31, 77));
  picture.percent = 250;
  SkinImage full = RenderDialogPicture(picture);
  EXPECT_EQ(Pixel(full.surface(), 30, 77) | 0xFF000000u, Pixel(fill.surface(), 0, 3) | 0xFF000000u);
  // At 250 percent the bar still ends after 586 columns instead of running on over the background.
  EXPECT_EQ(Pixel(full.surface(), 30 + 586, 77), Pixel(background.surface(), 30 + 586, 77));
  // The caption is drawn in grey at the top left.
  bool grey = false;
  // Any pixel that differs from the background proves the caption, so the test depends on no exact
  // letter shapes. The area ends above row 74, where the bar begins, so the bar cannot cause the
  // difference.
  for (int y = 30; y < 50 && !grey; ++y) {
    for (int x = 30; x < 200 && !grey; ++x) {
      grey = Pixel(painted.surface(), x, y) != Pixel(background.surface(), x, y);
    }
  }
  EXPECT_TRUE(grey);
}

TEST(LauncherDialog, ProgressTable) {
  TempDir dir;
  ::setenv("ProgramData", dir.path().c_str(), 1);
  struct Record {
    std::int32_t size;
    std::uint32_t speed;
    float percent;
  };
  struct Case {
    const char* name;
    std::uint32_t total;
    std::vector<Record> records;
  };
  // In the first case the record with speed 0 adds its bytes but leaves the percentage at 50. The
  // third brings the sum to 2097152 and so gives 100; had the second not been counted, it would be
  // 75.
  const Case cases[] = {
      {"half, then speed 0 keeps the percent, then exactly 100",
       2097152,
       {{1048576, 5, 50.0f}, {524288, 0, 50.0f}, {524288, 7, 100.0f}}},
      {"beyond the total the percentage exceeds 100", 1048576, {{1048576, 1, 100.0f}, {1048576, 1, 200.0f}}},
      // Sizes wrap at 2^32: -1 adds 4294967295.
      {"wrapping done bytes", 4, {{-1, 1, 4294967295.0f / 4 * 100}, {5, 1, 100.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialog for each case starts the byte count from zero, while the records within a case
    // add up.
    CLauncherDlg dialog;
    dialog.engine().total_bytes = c.total;
    for (const auto& r : c.records) {
      FileDownloadRecord record{};
      // A signed size of -1 adds 4294967295 to the unsigned count; the next 5 wraps it to 4, which
      // is exactly the total of 4 and gives 100.
      record.size = r.size;
      record.speed = r.speed;
      CopyDataStruct data{WM_FILE_DOWNLOAD_END, sizeof record, &record};
      // The window procedure is called directly, so record and data need to live only until it
      // returns and the percentage can be read at once.
      dialog.WindowProc(WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&data));
      EXPECT_FLOAT_EQ(dialog.percent(), r.percent);
    }
  }
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace vornw::launcher
