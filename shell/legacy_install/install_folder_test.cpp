// The install folder's bodies with their arguments read as the dispatcher
// reads them: reading, setting and scanning the folder, and clearing it for a
// new download, against a sandboxed program folder, Vornnet.db and install
// folders whose Ardent.exe is signed at test time and checked by the real
// probe.
#include "shell/legacy_install/install_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "base/utf.h"
#include "platform/code_page.h"
#include "testkit/support/command_set/answer_for_testing.h"
#include "shell/legacy_install/clear_and_redownload.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/signature_probe/signature_check.h"
#include "testkit/support/signature_probe/signed_clients_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::answer_with;
using testing::CommandAnswer;

class InstallFolderCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clients_ = new testing::SignedClients(); }
  static void TearDownTestSuite() { delete clients_; }
  void SetUp() override {
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) ::unsetenv(name);
    invalidate_install_dir_cache();
  }
  void TearDown() override {
    invalidate_install_dir_cache();
  }

  // The command's body with its arguments taken from `payload` as the
  // dispatcher takes them, and its answer as the page would get it.
  CommandAnswer run(const std::string& name, Json payload = Json::object());

  // What legacy_install_set asks the delivery engine to cancel.
  CancelInstallFolderDownloads cancel_downloads() {
    return [this](std::string_view game_id, std::string_view reason) -> Result<std::size_t> {
      if (!cancel_answer_) return std::size_t{0};
      return cancel_answer_(game_id, reason);
    };
  }

  // An install folder: the signed client (or `exe`), launcher.exe, and the scrambled GBK server list.
  fs::path make_game(const fs::path& dir, const fs::path& exe = {}, const std::string& servers = kServers) {
    fs::create_directories(dir / "Config");
    fs::copy_file(exe.empty() ? clients_->good() : exe, dir / "Ardent.exe", fs::copy_options::overwrite_existing);
    testing::put(dir / "launcher.exe", "x");
    std::string bytes = platform::utf8_to_ansi(servers);
    for (char& c : bytes) c ^= kScrambleByte;
    testing::put(dir / "Config" / "serverlist.ini", bytes);
    return dir;
  }
  fs::path db() const { return box_.program_data() / "Vorn.net" / "Vornnet.db"; }
  std::string db_text() const { return testing::Sandbox::read(db()); }

  // The server list's scrambling byte when no variable sets another.
  static constexpr char kScrambleByte = 0x66;
  static inline const std::string kServers =
      "x 0 0 一区,电信 10.0.0.1 7000 S1\n"
      "x 0 0 二区,网通推荐 10.0.0.2 7001 S2\n"
      "x 0 0 三区,电信 10.0.0.3 7002 S3\n";
  static inline testing::SignedClients* clients_ = nullptr;
  testing::Sandbox box_;
  // The default install folder lies in the sandbox: a folder on the machine never counts.
  LegacyPathSettings paths_{box_.root() / "default" / "ArdentHero"};
  SignatureProbeSettings probe_{VORNW_SIGNATURE_PROBE_EXE, clients_->pki().root, 60s};
  // As the shell makes them when it sets up.
  LegacyInstallSettings install_ = LegacyInstallSettings::from_environment();
  std::function<Result<std::size_t>(std::string_view game_id, std::string_view reason)> cancel_answer_;
};


CommandAnswer InstallFolderCommands::run(const std::string& name, Json payload) {
  const std::string_view command = name;
  if (name == "legacy_install_get") return testing::answer_of(legacy_install_get(probe_, install_, paths_));
  if (name == "legacy_install_set") {
    return answer_with<LegacyInstallSetRequest>(command, "request", payload, [&](const LegacyInstallSetRequest& r) {
      return legacy_install_set(probe_, cancel_downloads(), r);
    });
  }
  if (name == "legacy_install_scan") {
    auto deep = read_optional_argument<bool>(command, "deepScan", payload);
    if (!deep) return {false, Json(deep.error()).dump()};
    return testing::answer_of(legacy_install_scan(probe_, install_, deep->value_or(false)));
  }
  if (name == "legacy_clear_and_redownload") {
    return answer_with<LegacyClearAndRedownloadRequest>(
        command, "request", payload,
        [&](const LegacyClearAndRedownloadRequest& r) { return legacy_clear_and_redownload(install_, paths_, r); });
  }
  ADD_FAILURE() << "no body for " << name;
  return {};
}

// The folders that legacy_install_get names for the page's redownload
// questions are the ones legacy_clear_and_redownload then deletes: no fewer
// (the platform's own "Rally" folder leads to its sibling game folder) and no
// more (a missing folder or a protected one is not named).
TEST_F(InstallFolderCommands, InstallGetNamesTheFoldersARedownloadDeletes) {
  struct Case {
    const char* name;
    std::string recorded;            // a folder, made below the sandbox
    std::vector<std::string> folders;  // installations made below the sandbox
    std::vector<std::string> named;    // what the page is told, in order
  };
  const Case cases[] = {
      {"the platform's folder: its sibling game folder", "VornGame/Rally", {"VornGame/ArdentHero"}, {"VornGame/ArdentHero"}},
      {"a game folder named in Chinese and its sibling", "Games/Ardent英雄", {"Games/Ardent英雄", "Games/ArdentHero"}, {"Games/Ardent英雄", "Games/ArdentHero"}},
      {"a game folder without a sibling", "Games/ArdentHero", {"Games/ArdentHero"}, {"Games/ArdentHero"}},
      {"a parent folder: the game folder inside it", "Data", {"Data/ArdentHero"}, {"Data/ArdentHero"}},
      {"a parent folder without a game folder", "Empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = box_.root() / "case";
    fs::remove_all(root);
    fs::create_directories(root / c.recorded);
    for (const auto& folder : c.folders) make_game(root / folder);
    box_.write("programdata/Vorn.net/Vornnet.db", "[82]\nInstallPath=" + (root / c.recorded).string() + "\n");
    invalidate_install_dir_cache();
    Json named = Json::array();
    for (const auto& folder : c.named) named.push_back((root / folder).string());
    auto got = run("legacy_install_get");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.json()["redownload_delete_folders"], named);

    auto cleared = run("legacy_clear_and_redownload", {{"request", Json::object()}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    std::vector<std::string> looked_at = c.folders;
    looked_at.push_back(c.recorded);
    for (const auto& folder : looked_at) {
      const bool was_named = std::find(c.named.begin(), c.named.end(), folder) != c.named.end();
      EXPECT_EQ(fs::exists(root / folder), !was_named) << folder;
    }
  }
}

TEST_F(InstallFolderCommands, InstallGetSetAndScan) {
  // Nothing recorded and no client found: the folder a download installs into
  // by default, which the page takes for its download.
  struct Unset {
    const char* override_dir;
    fs::path reported;
  };
  const Unset unset[] = {
      {nullptr, box_.root() / "default" / "ArdentHero"},
      {"games/Target/", box_.root() / "games" / "Target" / "ArdentHero"},
      {"games/Ardent英雄", box_.root() / "games" / "Ardent英雄"},
  };
  for (const auto& c : unset) {
    SCOPED_TRACE(c.reported.string());
    if (c.override_dir) {
      ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", (box_.root() / c.override_dir).c_str(), 1);
      paths_.install_dir_variable = (box_.root() / c.override_dir).string();  // as the settings read it
    }
    EXPECT_EQ(run("legacy_install_get").json(),
              (Json{{"game_id", "82"}, {"install_path", c.reported.string()}, {"available", false}, {"persisted", false},
                    {"redownload_delete_folders", Json::array()}}));
  }
  ::unsetenv("VORNW_LEGACY_ARDENT_INSTALL_DIR");
  paths_.install_dir_variable.reset();

  // A Vornnet.db that does not exist yet is created with section [82].
  fs::path game = make_game(box_.root() / "Games" / "ArdentHero");
  std::size_t cancels = 0;
  cancel_answer_ = [&](std::string_view id, std::string_view reason) -> Result<std::size_t> {
    EXPECT_EQ(id, "82");
    EXPECT_EQ(reason, "legacy_install_set");
    return ++cancels;
  };
  auto set = run("legacy_install_set", {{"request", {{"game_id", "82"}, {"install_path", "  " + game.string() + "/ "}}}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.json()["install_path"], game.string());
  EXPECT_EQ(cancels, 1u);
  EXPECT_EQ(db_text(), "[82]\nInstallPath=" + game.string() + "\n");
  EXPECT_EQ(run("legacy_install_get").json(),
            (Json{{"game_id", "82"}, {"install_path", game.string()}, {"available", true}, {"persisted", true},
                  {"redownload_delete_folders", Json::array({game.string()})}}));

  // Refusals change nothing.
  fs::path partial = box_.root() / "partial";
  fs::create_directories(partial);
  testing::put(partial / "Ardent.exe", "MZ");
  fs::path unsigned_game = make_game(box_.root() / "unsigned", clients_->plain());
  fs::path foreign = make_game(box_.root() / "foreign", clients_->other());
  struct Refusal {
    Json request;
    std::string error;
  };
  const Refusal refusals[] = {
      {{"83", "/x"}, "暂不支持设置游戏 83 的安装目录"},
      {{"82", " \t "}, "安装目录不能为空。"},
      {{"82", "games/ArdentHero"}, "安装目录必须是绝对路径：games/ArdentHero"},
      {{"82", partial.string()}, "目录 " + partial.string() + " 不可用：缺少 launcher.exe；缺少 Config\\serverlist.ini"},
      {{"82", unsigned_game.string()},
       "目录 " + unsigned_game.string() + " 不可用：Ardent.exe 签名校验未通过（状态：NotSigned，发布者：未取得），要求有效签名且发布者为 " +
           std::string(kExpectedPublisher) + "。文件没有数字签名"},
      {{"82", foreign.string()},
       "目录 " + foreign.string() + " 不可用：Ardent.exe 签名校验未通过（状态：Valid，发布者：CN=Other Client, O=Other Games "
       "Ltd., C=CN），要求有效签名且发布者为 " + std::string(kExpectedPublisher) + "。"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.request.dump());
    auto refused = run("legacy_install_set", {{"request", c.request}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json(), c.error);
  }
  EXPECT_EQ(cancels, 1u);
  EXPECT_EQ(db_text(), "[82]\nInstallPath=" + game.string() + "\n");
  EXPECT_TRUE(run("legacy_install_set", {{"request", Json::object()}}).json().get<std::string>().starts_with(
      "invalid args `request` for command `legacy_install_set`: "));

  // A recorded folder that was deleted since.
  fs::remove_all(game);
  EXPECT_EQ(run("legacy_install_get").json(),
            (Json{{"game_id", "82"}, {"install_path", game.string()}, {"available", false}, {"persisted", true},
                  {"redownload_delete_folders", Json::array()}}));

  // The scan: a usable folder beside the recorded one, the same folder twice in other spellings.
  fs::path beside = make_game(box_.root() / "Games" / "Ardent英雄");
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", (box_.root().string() + "/games/ARDENTHERO/").c_str(), 1);
  for (Json deep : {Json(nullptr), Json(false), Json(true)}) {
    SCOPED_TRACE(deep.dump());
    auto scan = run("legacy_install_scan", deep.is_null() ? Json::object() : Json{{"deepScan", deep}});
    ASSERT_TRUE(scan.ok) << scan.text;
    EXPECT_EQ(scan.json()["selected_install_path"], beside.string());
    auto candidates = scan.json()["candidates"];
    EXPECT_EQ(candidates[0]["path"], game.string());
    EXPECT_EQ(candidates[0]["source"], kRecordedLabel);
    std::set<std::string> keys;
    for (const auto& c : candidates) EXPECT_TRUE(keys.insert(ascii_lower(c["path"].get<std::string>())).second);
  }
  EXPECT_FALSE(run("legacy_install_scan", {{"deepScan", "yes"}}).ok);
}

TEST_F(InstallFolderCommands, ClearAndRedownloadArguments) {
  fs::path game = make_game(box_.root() / "old" / "ArdentHero");
  box_.write("programdata/Vorn.net/Vornnet.db", "[82]\nInstallPath=" + game.string() + "\n");
  for (Json request : {Json::object(), Json::array(), Json{{"install_path", nullptr}}, Json{{"install_path", " "}}}) {
    SCOPED_TRACE(request.dump());
    auto cleared = run("legacy_clear_and_redownload", {{"request", request}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_TRUE(cleared.json()["cleared"]);
  }
  EXPECT_FALSE(fs::exists(game));
  EXPECT_FALSE(run("legacy_clear_and_redownload").ok);
  EXPECT_FALSE(run("legacy_clear_and_redownload", {{"request", {{"install_path", 5}}}}).ok);
  auto target = run("legacy_clear_and_redownload", {{"request", {{"install_path", (box_.root() / "new").string()}}}});
  ASSERT_TRUE(target.ok) << target.text;
  EXPECT_EQ(target.text, R"({"cleared":true,"install_path":")" + (box_.root() / "new" / "ArdentHero").string() +
                             R"(","deleted_folder":null})");
}

TEST_F(InstallFolderCommands, UnreadableDatabaseIsKept) {
  fs::path game = make_game(box_.root() / "g" / "ArdentHero");
  box_.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\nGUID=abc\n[82]\nInstallPath=/old\n");
  ::chmod(db().c_str(), 0);
  ::chmod(db().parent_path().c_str(), 0777);
  // Root reads any file: the refusal is seen by an unprivileged user only.
  int code = testing::as_nobody([&] {
    auto saved = save_install_path(game.string());
    if (saved) return 1;
    return saved.error().starts_with("读取 Vornnet.db 失败 " + db().string() + ": ") ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  ::chmod(db().c_str(), 0644);
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n[82]\nInstallPath=/old\n");
}

}  // namespace
}  // namespace vornw::shell
