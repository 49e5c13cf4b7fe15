// The catalog's bodies with their arguments read as the dispatcher reads
// them: the legacy game's entry, its detail and its servers, and the stored
// server choice, against a sandboxed program folder, Vornnet.db and install
// folders whose Ardent.exe is signed at test time and checked by the real
// probe.
#include "shell/catalog/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/code_page.h"
#include "shell/catalog/server_list.h"
#include "testkit/support/catalog/catalog_answers_for_testing.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/signature_probe/signature_check.h"
#include "testkit/support/signature_probe/signed_clients_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::CommandAnswer;

// Each test gets its own sandbox, while the signed clients are made once and shared by the suite.
// A test first builds an install folder with make_game, then names it in the environment, clears
// the install folder cache and calls run. Without the clearing, a result kept from an earlier call
// could hide the new folder.
class LegacyGameCommands : public ::testing::Test {
 protected:
  // Must run before a fixture object exists, since the initializer of probe_ dereferences
  // clients_. GoogleTest keeps that order: suite set-up comes before the first test's
  // construction.
  static void SetUpTestSuite() { clients_ = new testing::SignedClients(); }
  static void TearDownTestSuite() { delete clients_; }
  void SetUp() override {
    // Program folders of the machine running the tests must not take part in the search for the
    // client.
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) ::unsetenv(name);
    invalidate_install_dir_cache();
  }
  void TearDown() override {
    invalidate_install_dir_cache();
  }

  // The command's body with its arguments taken from `payload` as the
  // dispatcher takes them, and its answer as the page would get it.
  CommandAnswer run(const std::string& name, Json payload = Json::object());

  // An install folder: the signed client (or `exe`), launcher.exe, and the scrambled GBK server list.
  fs::path make_game(const fs::path& dir, const fs::path& exe = {}, const std::string& servers = kServers) {
    fs::create_directories(dir / "Config");
    fs::copy_file(exe.empty() ? clients_->good() : exe, dir / "Ardent.exe", fs::copy_options::overwrite_existing);
    testing::put(dir / "launcher.exe", "x");
    std::string bytes = platform::utf8_to_ansi(servers);
    // XOR with the same byte restores the text, so the reader undoes this step. The list begins
    // with "x", which becomes 0x1E, so the file does not start with "node" and is taken as
    // scrambled.
    for (char& c : bytes) c ^= static_cast<char>(CatalogSettings{}.server_list_scramble_byte);
    testing::put(dir / "Config" / "serverlist.ini", bytes);
    return dir;
  }
  fs::path db() const { return box_.program_data() / "Vorn.net" / "Vornnet.db"; }
  std::string db_text() const { return testing::Sandbox::read(db()); }

  // Line numbers count from 0, so 三区 has index 2. The 推荐 after the comma of 二区 makes S2 the
  // recommended server while no choice is stored.
  static inline const std::string kServers =
      "x 0 0 一区,电信 10.0.0.1 7000 S1\n"
      "x 0 0 二区,网通推荐 10.0.0.2 7001 S2\n"
      "x 0 0 三区,电信 10.0.0.3 7002 S3\n";
  static inline testing::SignedClients* clients_ = nullptr;
  testing::Sandbox box_;
  // Trusts the root of the test clients' own PKI, so the copied Ardent.exe can pass the real
  // probe.
  SignatureProbeSettings probe_{VORNW_SIGNATURE_PROBE_EXE, clients_->pki().root, 60s};
  CatalogSettings catalog_;
};

CommandAnswer LegacyGameCommands::run(const std::string& name, Json payload) {
  return catalog_answer(name, payload, catalog_, probe_);
}

TEST_F(LegacyGameCommands, CatalogWithoutAndWithAnInstallFolder) {
  struct ListCase {
    Json request;
    std::size_t total;
  };
  // The keywords match the id, the name and the subtitle in turn; "83" matches nothing and a blank
  // keyword does not filter. The first case asks for page 7 of a one-entry list and still expects
  // a total of 1, as the total counts matches and not the items on the page.
  const ListCase lists[] = {
      {{{"keyword", "82"}, {"page", 7}, {"page_size", 3}}, 1}, {{{"keyword", "英雄"}, {"page", 1}, {"page_size", 1}}, 1},
      {{{"keyword", "旧版"}, {"page", 1}, {"page_size", 1}}, 1}, {{{"keyword", "83"}, {"page", 1}, {"page_size", 1}}, 0},
      {{{"keyword", "  "}, {"recommended_only", true}, {"page", 1}, {"page_size", 1}}, 1},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.request.dump());
    auto page = run("catalog_games_list", {{"request", c.request}});
    ASSERT_TRUE(page.ok) << page.text;
    EXPECT_EQ(page.json()["total"], c.total);
    EXPECT_EQ(page.json()["page"], c.request["page"]);
    EXPECT_EQ(page.json()["page_size"], c.request["page_size"]);
  }
  EXPECT_FALSE(run("catalog_games_list", {{"request", {{"keyword", "x"}}}}).ok);  // paging is required

  auto page = run("catalog_games_list", {{"request", {{"page", 1}, {"page_size", 1}}}});
  // Comparing the raw text also pins the order of the fields and the written form of the entry,
  // which a comparison of parsed JSON would not.
  EXPECT_EQ(page.text,
            R"({"items":[{"game_id":"82","name":"Ardent 英雄","subtitle":"本地旧版客户端","install_state":"not_installed",)"
            R"("manifest_version":"legacy-local","latest_version":"legacy-local","recommended":true}],"total":1,"page":1,"page_size":1})");
  auto detail = run("catalog_games_detail", {{"request", {{"game_id", "82"}}}}).json();
  EXPECT_EQ(detail["version_state"]["comparison"], "not_installed");
  EXPECT_FALSE(detail["server_policy"].contains("default_server_id"));
  // A request may also be an array holding the fields in order: {"83"} becomes ["83"] and is read
  // as the game id.
  EXPECT_EQ(run("catalog_games_detail", {{"request", {"83"}}}).text, R"("暂不支持读取游戏 83 的本地详情")");
  auto none = run("catalog_servers_list", {{"request", {"82"}}});
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.json().get<std::string>().starts_with("未找到 Ardent 英雄客户端，无法读取本地区服列表。")) << none.text;

  fs::path game = make_game(box_.root() / "VornGame" / "ArdentHero");
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", game.c_str(), 1);
  // The calls above looked for the client without a folder; their outcome must not be reused now
  // that one is named.
  invalidate_install_dir_cache();
  detail = run("catalog_games_detail", {{"request", {{"game_id", "82"}}}}).json();
  EXPECT_EQ(detail["game"]["install_state"], "installed");
  EXPECT_EQ(detail["version_state"]["comparison"], "up_to_date");
  EXPECT_EQ(detail["server_policy"]["default_server_id"], "S2");  // the 推荐 mark
  auto servers = run("catalog_servers_list", {{"request", {{"game_id", "82"}}}});
  ASSERT_TRUE(servers.ok) << servers.text;
  EXPECT_EQ(servers.json().size(), 3u);
  // The port stays text, as it stood in the file.
  EXPECT_EQ(servers.json()[0]["port"], "7000");
}

TEST_F(LegacyGameCommands, SelectStoresTheChoiceForTheNextList) {
  fs::path game = make_game(box_.root() / "games" / "ArdentHero");
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", game.c_str(), 1);
  // Written with CR LF so that the checks below can tell an untouched file from a rewritten one.
  box_.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\r\nGUID=abc\r\n");

  EXPECT_EQ(run("catalog_servers_select", {{"request", {"82", "S9"}}}).text, R"("未找到区服 S9。")");
  // A refused choice must leave the file as it was, byte for byte.
  EXPECT_EQ(db_text(), "[VornNet]\r\nGUID=abc\r\n");
  EXPECT_EQ(run("catalog_servers_select", {{"request", {"81", "S1"}}}).text, R"("暂不支持选择游戏 81 的旧版区服")");

  auto chosen = run("catalog_servers_select", {{"request", {{"game_id", "82"}, {"server_id", "S3"}}}});
  ASSERT_TRUE(chosen.ok) << chosen.text;
  EXPECT_EQ(chosen.json()["server"]["server_name"], "三区");
  EXPECT_FALSE(chosen.json()["server"]["recommended"]);  // as listed before the choice
  // The update keeps the foreign section and writes LF line ends. 三区 is on the third line, hence
  // Index=2.
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n\n[82]\nLastLogin=三区\nIndex=2\n");

  auto next = run("catalog_servers_list", {{"request", {"82"}}}).json();
  EXPECT_TRUE(next[2]["recommended"]);
  EXPECT_TRUE(next[1]["recommended"]);  // its 推荐 mark adds up
  // S2 and S3 are both marked at this point, and the detail names S2, which comes first in the
  // file.
  EXPECT_EQ(run("catalog_games_detail", {{"request", {"82"}}}).json()["server_policy"]["default_server_id"], "S2");

  // A choice without index (from the game launch) is found by its name alone.
  ASSERT_TRUE(save_server_choice("一区", std::nullopt));
  // The -1 has to replace the 2 stored before. Name and index mark servers independently, so a
  // leftover 2 would keep 三区 marked next to 一区.
  EXPECT_NE(db_text().find("Index=-1\n"), std::string::npos);
  EXPECT_TRUE(run("catalog_servers_list", {{"request", {"82"}}}).json()[0]["recommended"]);
}

}  // namespace
}  // namespace vornw::shell
