// runtime_launch_game up to the launch thread: the refusals in their order,
// the experience-server access check against the services double, the
// client executable and the first record.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/app.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_launch/experience_access.h"
#include "shell/game_launch/launch_command.h"
#include "shell/game_runtime/install_dir_resolver.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "shell/game_runtime/update_cache.h"
#include "testkit/services/harness.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
namespace rt = runtime_testing;
using nlohmann::json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Expected whenever the service gives a readable reply that does not grant access.
constexpr const char* kDenied = "您暂时没有体验服权限，请重新选择大区再运行游戏。";

// Runs the command against a sandbox folder and a headless app, with a starter that collects jobs
// instead of starting threads. The app manages the same shared objects that the fixture holds, so
// a test can change state_, delivery_ or access_ and the next launch sees it.
class LaunchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts each test with a working update cache, whatever an earlier test set.
    set_update_cache_broken_for_testing(false);
    fs::create_directories(game_ / "Config");
    // The default client must exist, because runtime_launch_game refuses when the chosen
    // executable is not a file.
    sandbox_.write("game/Ardent.exe", "client");
    framework::Builder builder;
    builder.manage(state_);
    builder.manage(delivery_);
    builder.manage(access_);
    app_ = *builder.build_headless_for_testing();
  }

  // The chain never runs here, so after an accepted launch the record stays in its first, active
  // status. A test that launches again must first store a finished record, or the runtime guard
  // refuses.
  Result<LaunchGameResult> launch(const LaunchGameRequest& request) {
    return runtime_launch_game(app_, state_, request, resolver_,
                               [this](const framework::App&, std::shared_ptr<LegacyRuntimeState>, LaunchJob job) {
                                 jobs_.push_back(std::move(job));
                               });
  }
  static LaunchGameRequest request(std::optional<LegacyLaunchContext> legacy = std::nullopt) {
    return rt::launch_request(std::move(legacy));
  }
  // Replaces the game's record under the one id the command serves. A failed ASSERT leaves this
  // helper only, and the calling test goes on.
  void store(RuntimeProcessState record) {
    record.game_id = "82";
    ASSERT_TRUE(store_runtime_state(*state_, record));
  }

  rt::LoggedSandbox sandbox_;
  rt::RuntimeEvents events_;
  // Has to follow sandbox_, whose root it reads during initialisation.
  fs::path game_ = sandbox_.root() / "game";
  std::shared_ptr<LegacyRuntimeState> state_ = std::make_shared<LegacyRuntimeState>();
  std::shared_ptr<GameDeliveryState> delivery_ = game_delivery_state_new();
  std::shared_ptr<ExperienceAccessSettings> access_ =
      std::make_shared<ExperienceAccessSettings>(ExperienceAccessSettings::from_environment());
  framework::App app_;
  // The lambda reads game_ at each call and ignores the probe settings. The not-found text comes
  // from the real unresolved resolver, so the test for a missing folder sees the wording users
  // get.
  InstallDirResolver resolver_{[this](const SignatureProbeSettings&) -> std::optional<fs::path> { return game_; },
                               unresolved_install_dir().not_found};
  std::vector<LaunchJob> jobs_;
};

// Covers the guard together with launch_refusal_text: which records block a launch, which text
// they give, and that a refusal changes nothing.
TEST_F(LaunchCommand, ActiveRecordsRefuseWithTheirText) {
  struct Case {
    const char* status;
    std::optional<std::int32_t> tandem;
    std::optional<std::string> tandem_message;
    std::optional<std::string> refusal;  // none: the launch goes on
  };
  // The rows with a finished status and state 1 or 3 show that the tandem download blocks on its
  // own. "running" with 3 shows that it also wins over the status, and the rows with 2 show that a
  // completed one has no say.
  const Case cases[] = {
      {"exited", 3, "伴生包校验失败", "伴生包校验失败"},
      {"exited", 3, std::nullopt, "伴生下载失败，请重试更新后再启动游戏"},
      {"idle", 1, "伴生下载中 40%", "伴生下载中 40%"},
      {"crashed", 1, std::nullopt, "伴生正在下载，请等待下载完成后再启动游戏"},
      {"running", 3, std::nullopt, "伴生下载失败，请重试更新后再启动游戏"},
      {"running", std::nullopt, std::nullopt, "游戏已经在运行中，请勿重复启动"},
      {"launching", std::nullopt, std::nullopt, "游戏正在启动，请稍候再试"},
      {"updating", 2, "伴生完成", "游戏正在更新，请等待更新完成后再启动"},
      {"checking_update", std::nullopt, std::nullopt, "正在检查游戏更新，请稍候再启动"},
      {"exited", 2, "伴生完成", std::nullopt},
      {"crashed", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Rows without a tandem state show as -1 in the trace.
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.tandem.value_or(-1)));
    RuntimeProcessState r;
    r.status = c.status;
    r.tandem_state = c.tandem;
    r.tandem_message = c.tandem_message;
    store(r);
    // Jobs from an accepted row would otherwise be counted in the next one.
    jobs_.clear();
    auto result = launch(request());
    if (!c.refusal) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(jobs_.size(), 1u);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.refusal);
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(runtime_process_get(*state_, {"82"})->status, c.status);  // the record stays
    // The refusal must be the newest entry of the category, since nothing is logged there after
    // it.
    const auto logged = sandbox_.entries("runtime.launch").back();
    EXPECT_EQ(logged["message"], "启动请求被运行态/伴生状态兜底拦截。");
    EXPECT_EQ(logged["details"], (json{{"game_id", "82"},
                                       {"status", c.status},
                                       {"tandem_state", c.tandem ? json(*c.tandem) : json(nullptr)},
                                       {"error", *c.refusal}}));
  }
}

// Sets up two obstacles at once and removes the first, so that the text returned shows which check
// came earlier.
TEST_F(LaunchCommand, ChecksComeInTheirOrder) {
  LaunchGameRequest other = request();
  other.game_id = "83";
  EXPECT_EQ(launch(other).error(), "暂不支持真实启动游戏 83");

  // The delivery guard before the runtime guard.
  RuntimeProcessState running;
  // Stays in place for the delivery part: the runtime guard would refuse too, so the delivery text
  // proves that its check comes first.
  running.status = "running";
  store(running);
  (void)delivery_->with_data([](GameDeliveryData& data) {
    DeliveryTaskEntry entry;
    entry.task.task_id = "t1";
    entry.task.game_id = "82";
    entry.task.status = DeliveryTaskStatus::Installing;
    // The pending update after the installation is what the guard's message speaks of; the task
    // has to belong to game 82 to matter for this request.
    entry.post_install_pending = true;
    data.tasks["t1"] = entry;
  });
  EXPECT_EQ(launch(request()).error(), "完整包安装后的游戏自更新尚未完成，请完成或重试更新后启动。");
  (void)delivery_->with_data([](GameDeliveryData& data) { data.tasks.clear(); });
  // With the task gone, the same request gets as far as the runtime guard.
  EXPECT_EQ(launch(request()).error(), "游戏已经在运行中，请勿重复启动");

  // The "running" record is still stored, but a broken lock keeps it from being read, so the
  // lock's text takes the place of the refusal.
  state_->break_lock_for_testing();
  EXPECT_EQ(launch(request()).error(), "Runtime 状态锁已损坏。");
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(LaunchCommand, MissingFolderOrClient) {
  // The resolver is replaced on the fixture, and launch() passes it by reference, so the next call
  // uses it.
  resolver_.resolve = [](const SignatureProbeSettings&) -> std::optional<fs::path> { return std::nullopt; };
  auto refused = launch(request());
  ASSERT_FALSE(refused);
  // Only the beginning is compared, which leaves the rest of the resolver's text free to change.
  EXPECT_TRUE(refused.error().starts_with("未找到 Ardent 英雄客户端，无法启动游戏。")) << refused.error();

  resolver_.resolve = [this](const SignatureProbeSettings&) -> std::optional<fs::path> { return game_; };
  fs::remove(game_ / "Ardent.exe");
  LegacyLaunchContext ctx;
  // No Ardent_alt.exe exists here, so the choice falls back to the default, and the error names
  // Ardent.exe instead of the requested variant.
  ctx.exec_ext = "alt";
  EXPECT_EQ(launch(request(ctx)).error(), "未找到游戏客户端 " + (game_ / "Ardent.exe").string());
  // Both refusals come before the first record is stored, so no event may have been published.
  EXPECT_TRUE(events_.payloads().empty());
}

TEST_F(LaunchCommand, ExecExtPicksAPlainSuffixOnly) {
  sandbox_.write("game/Ardent_alt.exe", "alt client");
  sandbox_.write("Ardent_x.exe", "outside the folder");
  // Gives the suffix "." a real file to find: "Ardent_" + "." + ".exe" is "Ardent_..exe".
  sandbox_.write("game/Ardent_..exe", "dots");
  struct Case {
    const char* exec_ext;
    const char* chosen;
    bool warned;
  };
  const Case cases[] = {
      {"alt", "Ardent_alt.exe", false},      {"  alt\t", "Ardent_alt.exe", false},
      {"missing", "Ardent.exe", false},      {"", "Ardent.exe", false},
      {"../x", "Ardent.exe", true},          {"..\\x", "Ardent.exe", true},
      {"a/b", "Ardent.exe", true},           {"C:x", "Ardent.exe", true},
      {".", "Ardent_..exe", false},  // a name inside the folder            {"..", "Ardent.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec_ext);
    // The log grows over the loop, so a warning is recognised by a higher count after the call.
    // "missing" and the empty suffix fall back without one.
    const std::size_t warnings_before = sandbox_.entries("runtime.launch").size();
    EXPECT_EQ(choose_client_executable(game_, std::string(c.exec_ext)), game_ / c.chosen);
    auto logged = sandbox_.entries("runtime.launch");
    EXPECT_EQ(logged.size() > warnings_before, c.warned);
    if (c.warned) {
      EXPECT_EQ(logged.back()["level"], "warning");
    }
  }
  // Repeats the choice through the whole command, to show that exec_ext of the request reaches the
  // job handed to the starter.
  LegacyLaunchContext ctx;
  ctx.exec_ext = "alt";
  ASSERT_TRUE(launch(request(ctx)));
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].client_exe, game_ / "Ardent_alt.exe");
}

// Follows one accepted launch through its outputs: the returned record, the published event, the
// job, the log entry and the stored server choice. Then it repeats the launch with a cached update
// success.
TEST_F(LaunchCommand, FirstRecordAndRequestLog) {
  LegacyLaunchContext ctx;
  ctx.token = "secret-token";
  ctx.server_index = 4;
  ctx.server_name = "一区";
  ctx.host = "30";
  LaunchGameRequest r = request(ctx);
  r.launch_mode = "legacy";
  auto result = launch(r);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->accepted);
  EXPECT_EQ(result->process.status, "checking_update");
  EXPECT_EQ(result->process.update_message, "正在通过 launcher 检查游戏版本");
  // No progress is given while the version check is still to come; the cached case below starts at
  // 100.
  EXPECT_FALSE(result->process.update_progress_rate);
  EXPECT_EQ(result->process.server_id, "s1");
  EXPECT_EQ(result->process.launch_mode, "legacy");
  EXPECT_EQ(result->process.runtime_channel, "legacy-shell");
  ASSERT_EQ(events_.payloads().size(), 1u);
  // The event and the command's result must describe the same record, field by field.
  EXPECT_EQ(events_.payloads()[0], to_json_value(result->process));
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_FALSE(jobs_[0].skip_update_check);
  EXPECT_EQ(jobs_[0].install_dir, game_);
  // The job needs the real token to build the login, while the log below may show only that there
  // is one.
  EXPECT_EQ(jobs_[0].request.legacy->token, "secret-token");

  const auto logged = sandbox_.entries("runtime.launch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "收到启动游戏请求。");
  EXPECT_EQ(logged[0]["details"]["legacy"]["has_token"], true);
  EXPECT_EQ(logged[0]["details"]["exe_path"], (game_ / "Ardent.exe").string());
  // Searches the entries of every category, not just the launch log, for the token's text.
  for (const auto& entry : sandbox_.entries()) EXPECT_EQ(entry.dump().find("secret-token"), std::string::npos);
  // The server choice is stored in Vornnet.db.
  const std::string db = rt::LoggedSandbox::read(sandbox_.program_data() / "Vorn.net" / "Vornnet.db");
  EXPECT_NE(db.find("LastLogin=一区"), std::string::npos) << db;
  EXPECT_NE(db.find("Index=4"), std::string::npos) << db;

  // A success cached for the folder: "launching" at 100 %.
  store(RuntimeProcessState{.status = "exited"});
  // Has to name the same game and folder as the launch, since the cache is asked for both.
  save_update_success("82", game_, "up_to_date");
  result = launch(request());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->process.status, "launching");
  EXPECT_EQ(result->process.update_progress_rate, 100.0);
  EXPECT_EQ(result->process.update_message, "最近一小时已完成更新检查，准备启动游戏");
  EXPECT_TRUE(jobs_.back().skip_update_check);
  (void)forget_update_success("82");
}

TEST_F(LaunchCommand, FailedServerChoiceIsIgnored) {
  // Vornnet.db's folder cannot be made: a file stands in its place.
  sandbox_.write("programdata/Vorn.net", "not a folder");
  LegacyLaunchContext ctx;
  // An empty name is still a name that is present, so the command does try to save it and meets
  // the blocked folder.
  ctx.server_name = "";
  auto result = launch(request(ctx));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(jobs_.size(), 1u);
}

// Adds a local services double and points the access settings at it, so that requests for server
// type 3 go through the real HTTP client.
class ExperienceAccess : public LaunchCommand {
 protected:
  void SetUp() override {
    LaunchCommand::SetUp();
    // Assigns to the managed object instead of replacing the pointer; the app keeps its own
    // reference to the old object and would miss a new one.
    ExperienceAccessSettings& s = *access_;
    s = ExperienceAccessSettings{};
    // The normal check goes to the HTTPS port and the test host to the HTTP port, so the listener
    // named in the journal tells which one was asked.
    s.access_host = "127.0.0.1:" + std::to_string(services_.https_port());
    s.test_host = "127.0.0.1:" + std::to_string(services_.http_port());
    s.token = kToken;
    s.ca_file = services_.ca_file().string();
    // Short enough that the delayed reply of a later test runs into it quickly.
    s.timeout = std::chrono::milliseconds(800);
  }
  static LegacyLaunchContext experience() {
    LegacyLaunchContext ctx;
    // Type 3 is the value that makes runtime_launch_game ask for access.
    ctx.server_type = 3;
    return ctx;
  }
  std::vector<json> checks() { return services_.journal("experience_access"); }

  // Declared before services_, so the folder exists when the double starts and is removed after it
  // has stopped.
  testkit::TempDir dir_;
  testkit::ServicesDouble services_{dir_.path() / "services", json{{"experience_access", {{"token", kToken}}}}};
};

// Access needs both a success status and the integer 1 as code. The rows vary one of the two at a
// time.
TEST_F(ExperienceAccess, OnlyIntegerOneWithSuccessPasses) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<std::string> refusal;
  };
  // The text "1" and the number 1.0 are refused although they look equal to 1, and a 403 is
  // refused even with the right code. 201 passes, so the status need not be exactly 200.
  const Case cases[] = {
      {"code 1", 200, R"({"code":1,"msg":"ok"})", std::nullopt},
      {"code 1 with 201", 201, R"({"code":1})", std::nullopt},
      {"code text 1", 200, R"({"code":"1"})", kDenied},
      {"code 1.0", 200, R"({"code":1.0})", kDenied},
      {"code 0", 200, R"({"code":0})", kDenied},
      {"no code", 200, R"({})", kDenied},
      {"an array", 200, R"([1])", kDenied},
      {"403 with code 1", 403, R"({"code":1})", kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.set_scenario({{"experience_access", {{"token", kToken}, {"status", c.status}, {"body", c.body}}}});
    // An accepted row leaves an active record, which would block the launch of the next row.
    store(RuntimeProcessState{.status = "exited"});
    auto result = launch(request(experience()));
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.refusal);
    } else {
      ASSERT_TRUE(result) << result.error();
    }
    const auto logged = sandbox_.entries("runtime.launch.experience_access").back();
    EXPECT_EQ(logged["level"], c.refusal ? "warning" : "info");
    EXPECT_EQ(logged["details"]["http_status"], c.status);
    EXPECT_EQ(logged["details"]["account_id"], "acc-1");
    EXPECT_EQ(logged["details"]["test_mode"], false);
    const json body = json::parse(c.body);
    // The log keeps the code with its JSON type, so "1" stays text. A reply that is no object, or
    // has no code, is logged as null.
    EXPECT_EQ(logged["details"]["code"], body.is_object() && body.contains("code") ? body["code"] : json(nullptr));
    const auto sent = checks().back();
    EXPECT_EQ(sent["listener"], "https");
    EXPECT_EQ(sent["path"], "/cases2025/checkin/check");
    EXPECT_EQ(sent["authorization"], std::string("BEARER ") + kToken);
    // An empty list means that the double found nothing wrong with the request.
    EXPECT_EQ(sent["problems"], json::array());
  }
}

// Separates two kinds of failure by their text: a reply that arrived but cannot be read, and a
// request that got no usable connection or answer.
TEST_F(ExperienceAccess, BrokenRepliesAndTransport) {
  // The body is not JSON, so the reply counts as invalid rather than as a denial, unlike the 403
  // row above, whose body can be parsed.
  services_.set_scenario({{"experience_access", {{"status", 500}, {"body", "<html>oops</html>"}}}});
  auto result = launch(request(experience()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("体验服权限接口响应无效：")) << result.error();
  // Something must follow the prefix, so the cause is not lost.
  EXPECT_GT(result.error().size(), std::string("体验服权限接口响应无效：").size());

  // The reply comes after 3000 ms and the client gives up after 800 ms. The limit of 2500 ms below
  // leaves room for a slow machine but still proves that the launch did not wait for the reply.
  services_.set_scenario({{"experience_access", {{"faults", {{{"delay_ms", 3000}}}}}}});
  const auto started = std::chrono::steady_clock::now();
  result = launch(request(experience()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("体验服权限校验失败，请稍后重试：")) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));

  // An untrusted certificate is a transport failure too.
  access_->ca_file = (dir_.path() / "missing-ca.pem").string();
  // Brings back a working service, so that the certificate setting is the one thing left that can
  // fail.
  services_.set_scenario({{"experience_access", {{"token", kToken}}}});
  result = launch(request(experience()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("体验服权限校验失败，请稍后重试：")) << result.error();
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(ExperienceAccess, AccountIdAndWhenNothingIsSent) {
  // Other server types and no context: no request at all.
  LegacyLaunchContext second = experience();
  // A legacy context with another type shows that the type decides, not the presence of the
  // context.
  second.server_type = 2;
  ASSERT_TRUE(launch(request(second)));
  store(RuntimeProcessState{.status = "exited"});
  ASSERT_TRUE(launch(request()));
  store(RuntimeProcessState{.status = "exited"});
  // A blank account id is refused before anything is sent.
  LaunchGameRequest blank = request(experience());
  blank.account_id = " \t\u3000";
  EXPECT_EQ(launch(blank).error(), "无法核验体验服权限：当前账号 ID 为空，请重新登录。");
  // Covers the two accepted launches as well as the refused one: none of them may have reached the
  // service.
  EXPECT_TRUE(checks().empty());

  // The id goes as it is, form-encoded; test mode asks the test host over HTTP.
  sandbox_.write("program/linknode.cfg", "[WebUrl]\r\ntest= 1 \r\n");
  LaunchGameRequest odd = request(experience());
  // "&" and "=" would split the form field if sent raw, and the outer spaces would vanish if the
  // id were trimmed. The journal shows the decoded id, so an equal text proves both.
  odd.account_id = " a&b=c 中 ";
  ASSERT_TRUE(launch(odd));
  const auto sent = checks();
  // The earlier launches sent nothing, so this is the first and only entry.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["account_id"], " a&b=c 中 ");
  EXPECT_EQ(sent[0]["listener"], "http");
  EXPECT_EQ(sent[0]["path"], "/activity/cases2025/checkin/check");
  EXPECT_EQ(sandbox_.entries("runtime.launch.experience_access").back()["details"]["test_mode"], true);

  // A wrong token is the service's refusal.
  store(RuntimeProcessState{.status = "exited"});
  // Changes the client's side alone; the double still expects kToken and turns the request down,
  // which the user sees as the ordinary denial.
  access_->token = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(launch(request(experience())).error(), kDenied);
}

}  // namespace
}  // namespace vornw::shell
