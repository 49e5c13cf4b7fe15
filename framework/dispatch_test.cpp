/*
 * Checks how commands are declared, selected and answered, using a headless application in place
 * of a display. The fixture registers one state object, call() makes an invocation whose answer
 * arrives in a future, and run() sends it through a dispatcher and waits. Expected texts are the
 * raw JSON the sink receives, which is why rejections appear as quoted strings. The later tests
 * cover the argument keys for the exported table and the framework's own operations.
 */
#include "framework/dispatch.h"

#include "base/json_depth.h"
#include "framework/framework_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <thread>

namespace vornw::framework {
namespace {

using namespace std::chrono_literals;

// The state object the fixture registers; NeverManaged is left unregistered so that asking for it
// fails.
struct Counter {
  std::atomic<int> runs{0};
};
struct NeverManaged {};

// One answer as the sink saw it. The thread is the one the sink ran on, which lets a test tell an
// answer given inside invoke from one given by a pool.
struct Answer {
  bool ok = false;
  std::string text;
  std::thread::id thread;
};

// Such a payload has no JSON view, so any command that looks up a JSON argument rejects it, while
// a command without one still runs.
Payload bytes_payload() { return Payload{std::vector<std::uint8_t>{1, 2, 3}}; }
Payload json_payload(Json j) { return Payload{std::move(j)}; }

// Runs calls against a headless application (state objects and pools, no display).
class DispatchTest : public ::testing::Test {
 protected:
  // One task thread is asked for, so a test that needs two jobs at once can only pass if tasks
  // hand their bodies on to the blocking pool.
  void SetUp() override {
    Builder builder;
    builder.manage(counter).task_threads(1);
    app = *builder.build_headless_for_testing();
  }

  // An invocation whose one answer lands in the returned future; `sink_calls`
  // counts every answer the sink receives.
  std::pair<Invocation, std::future<Answer>> call(std::string name, Payload payload = {}) {
    // A promise cannot be copied; holding it through a shared pointer lets the sink that captures
    // it be copied.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // Each call gets a fresh counter. The sink captures its own pointer to it, so replacing the
    // member later does not disturb the count of an earlier call.
    sink_calls = std::make_shared<std::atomic<int>>(0);
    auto calls = sink_calls;
    Responder responder(
        [promise, calls](bool ok, std::string text) {
          // Setting a promise twice throws, so only the first answer is stored. The counter still
          // rises for a further one, which is how a double answer would show.
          if (calls->fetch_add(1) == 0) promise->set_value({ok, std::move(text), std::this_thread::get_id()});
        },
        "Command was dropped");
    return {Invocation{std::move(name), std::move(payload),
                       app.caller_for_testing("main", "vornw://localhost/index.html", false), std::move(responder)},
            std::move(future)};
  }

  // For names the dispatcher knows: it expects invoke to accept the call. Tests of unknown names
  // use call() directly.
  Answer run(const Dispatcher& d, std::string name, Payload payload = {}) {
    auto [inv, future] = call(std::move(name), std::move(payload));
    EXPECT_TRUE(d.invoke(std::move(inv)));
    // A command that never answers yields a text that fails the comparison in the test, instead of
    // blocking the whole run.
    if (future.wait_for(5s) != std::future_status::ready) return {false, "<no answer>", {}};
    return future.get();
  }

  // Member initialisers run before SetUp, which needs this object to register it.
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<std::atomic<int>> sink_calls = std::make_shared<std::atomic<int>>(0);
  App app;
};

TEST_F(DispatchTest, PlainCommandRepliesAndRejectsWithTheBodysText) {
  Dispatcher d;
  d.add("echo", command::plain([](std::string v) -> Result<Json> { return Json{{"b", 1}, {"a", v}}; },
                               command::required<std::string>("value")));
  d.add("nothing", command::plain([]() -> Status { return {}; }));
  d.add("refuse", command::plain([]() -> Status { return fail("游戏已经在运行中，请勿重复启动"); }));
  // JsonText is sent as it stands, so the body supplies the quotes itself; the same text returned
  // as Json would be quoted and escaped once more.
  d.add("text", command::plain([]() -> Result<JsonText> { return JsonText{"\"0123abcd\""}; }));

  auto a = run(d, "echo", json_payload({{"value", "中文"}}));
  EXPECT_TRUE(a.ok);
  // The keys come out sorted by name, not in the order the body listed them.
  EXPECT_EQ(a.text, R"({"a":"中文","b":1})");
  // A Status without an error has no value to write, so the call resolves with JSON null.
  EXPECT_EQ(run(d, "nothing").text, "null");
  a = run(d, "refuse");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, R"("游戏已经在运行中，请勿重复启动")");
  EXPECT_EQ(run(d, "text").text, "\"0123abcd\"");
}

TEST_F(DispatchTest, SelectsOnlyTheExactName) {
  Dispatcher d;
  d.add("delivery_task_list", command::plain([this]() -> Status {
          counter->runs++;
          return {};
        }));
  // The variants take both ways to miss. The name has 18 characters: the two with changed case
  // also have 18 and fail the comparison, while those with 19, 17 or 0 find no group at all.
  for (const char* name : {"Delivery_task_list", "delivery_task_list ", " delivery_task_list", "delivery_task_lis",
                           "DELIVERY_TASK_LIST", ""}) {
    auto [inv, future] = call(name);
    EXPECT_FALSE(d.invoke(std::move(inv))) << name;
  }
  EXPECT_EQ(counter->runs.load(), 0);
  EXPECT_TRUE(d.contains("delivery_task_list"));
}

TEST_F(DispatchTest, ArgumentsAreTakenInDeclaredOrderAndTheFirstFailureWins) {
  Dispatcher d;
  // Shared by the bodies below to show that a body does not run when one of its arguments is
  // refused.
  auto ran = std::make_shared<int>(0);
  auto body = [ran](App, std::shared_ptr<NeverManaged>, std::string) -> Status {
    ++*ran;
    return {};
  };
  auto body2 = [ran](App, std::shared_ptr<Counter>, std::string, std::optional<bool>) -> Result<Json> {
    ++*ran;
    return Json("ran");
  };
  // With an empty payload both the state and the request would fail. The state is declared first,
  // so its error is the one reported.
  d.add("unmanaged", command::plain(body, command::app, command::state<NeverManaged>(),
                                    command::required<std::string>("request")));
  d.add("delivery_task_cancel",
        command::plain(body2, command::app, command::state<Counter>(), command::required<std::string>("request"),
                       command::optional<bool>("deepScan")));
  // The caller has no window in a headless application, so this command is rejected after the
  // application handle has been taken.
  d.add("pick", command::plain([ran](App, Window) -> Status { return {}; }, command::app, command::window));
  d.add("no_args", command::plain([]() -> Status { return {}; }));

  struct Case {
    const char* command;
    Payload payload;
    bool ok;
    std::string text;
  };
  // Where request is 82 and deepScan is "yes", both are wrong but only request is reported. A null
  // deepScan counts as absent, and keys that no argument asks for, such as extra, are ignored. A
  // command without JSON arguments accepts any payload, bytes included.
  const std::vector<Case> cases = {
      {"unmanaged", json_payload(Json::object()), false,
       "\"state not managed for field `state` on command `unmanaged`. You must call `.manage()` before using this "
       "command\""},
      {"delivery_task_cancel", json_payload(Json::object()), false,
       "\"invalid args `request` for command `delivery_task_cancel`: command delivery_task_cancel missing "
       "required key request\""},
      {"delivery_task_cancel", bytes_payload(), false,
       "\"invalid args `request` for command `delivery_task_cancel`: command delivery_task_cancel expected a value "
       "for key request but the IPC call used a bytes payload\""},
      {"delivery_task_cancel", json_payload({{"request", 82}, {"deepScan", "yes"}}), false,
       "\"invalid args `request` for command `delivery_task_cancel`: invalid type: integer `82`, expected a "
       "string\""},
      {"delivery_task_cancel", json_payload({{"request", "a"}, {"deepScan", "yes"}}), false,
       "\"invalid args `deepScan` for command `delivery_task_cancel`: invalid type: string \\\"yes\\\", expected a "
       "boolean\""},
      {"delivery_task_cancel", json_payload({{"request", "a"}, {"deepScan", nullptr}, {"extra", {1, 2}}}), true,
       "\"ran\""},
      {"delivery_task_cancel", json_payload({{"request", "a"}}), true, "\"ran\""},
      {"pick", json_payload(Json::object()), false, "\"current webview is not a WebviewWindow\""},
      {"no_args", bytes_payload(), true, "null"},
      {"no_args", json_payload({{"state", 1}, {"anything", true}}), true, "null"},
  };
  for (const auto& c : cases) {
    *sink_calls = 0;
    auto a = run(d, c.command, c.payload);
    EXPECT_EQ(a.ok, c.ok) << c.text;
    EXPECT_EQ(a.text, c.text);
  }
  // Only the two accepted delivery_task_cancel cases reach a body that counts; no_args succeeds as
  // well but leaves the counter alone.
  EXPECT_EQ(*ran, 2);
}

TEST_F(DispatchTest, AsyncCommandIsHandedOverAndRejectsAMalformedArgumentFromItsTask) {
  Dispatcher d;
  // Holds the body until the test lets it go. The body captures the latch by reference, so the
  // test must collect the last answer before it returns.
  std::latch release(1);
  d.add("login_background_resolve",
        command::async(
            [&release](App, std::string url) -> Result<Json> {
              release.wait();
              return Json(url);
            },
            command::app, command::required<std::string>("configUrl")));

  // Malformed: still handled, answered later from the pool's thread.
  auto [bad, bad_future] = call("login_background_resolve", json_payload({{"configUrl", false}}));
  // True even though the argument is malformed: the arguments are taken inside the task, after the
  // dispatcher has handed the call over.
  EXPECT_TRUE(d.invoke(std::move(bad)));
  // The body does not run for this call, so the answer comes without the latch being released.
  auto a = bad_future.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "\"invalid args `configUrl` for command `login_background_resolve`: invalid type: boolean `false`, "
            "expected a string\"");
  // A different thread shows that the rejection came from the task and not from invoke.
  EXPECT_NE(a.thread, std::this_thread::get_id());

  // A waiting body does not hold up the dispatcher; its answer comes when it ends.
  *sink_calls = 0;
  sink_calls = std::make_shared<std::atomic<int>>(0);
  auto [good, good_future] = call("login_background_resolve", json_payload({{"configUrl", "https://x"}}));
  EXPECT_TRUE(d.invoke(std::move(good)));
  // This does not hinge on timing: the body cannot answer before count_down, however long the wait
  // is.
  EXPECT_EQ(good_future.wait_for(50ms), std::future_status::timeout);
  release.count_down();
  EXPECT_EQ(good_future.get().text, "\"https://x\"");
}

TEST_F(DispatchTest, BlockingJobsRunSideBySideAndAFailedJobRejectsWithThePrefix) {
  Dispatcher d;
  // Each job waits until the other has arrived. If the jobs ran one after another, the first would
  // never finish and the waits of 5 seconds below would fail.
  std::latch both(2);
  d.add("legacy_install_get", command::blocking(
                                  "读取安装目录任务失败: ",
                                  [&both](App) -> Result<Json> {
                                    both.arrive_and_wait();  // needs a second job running at the same time
                                    return Json("done");
                                  },
                                  command::app));
  // The job throws instead of returning an error, which is the case the failure prefix exists for.
  d.add("legacy_install_scan", command::blocking(
                                   "扫描历史安装目录任务失败: ",
                                   [](App, std::optional<bool>) -> Result<Json> {
                                     throw std::runtime_error("job panicked");
                                   },
                                   command::app, command::optional<bool>("deepScan")));

  auto [first, f1] = call("legacy_install_get");
  sink_calls = std::make_shared<std::atomic<int>>(0);
  auto [second, f2] = call("legacy_install_get");
  sink_calls = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(d.invoke(std::move(first)));
  EXPECT_TRUE(d.invoke(std::move(second)));
  ASSERT_EQ(f1.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f1.get().text, "\"done\"");

  auto a = run(d, "legacy_install_scan");
  EXPECT_FALSE(a.ok);
  // The prefix replaces the "Command ... failed" wording that plain and async commands use for a
  // body that throws.
  EXPECT_EQ(a.text, "\"扫描历史安装目录任务失败: job panicked\"");

  // An argument that cannot be taken rejects from the task with the argument
  // error itself, not the job's failure prefix, and no job runs.
  std::atomic<int> ran{0};
  // The counter is captured by reference and proves that the body was not reached, since the task
  // refuses the request before it gives anything to the blocking pool.
  d.add("legacy_install_set", command::blocking(
                                  "设置安装目录任务失败: ",
                                  [&ran](App, std::string) -> Result<Json> {
                                    ++ran;
                                    return Json(nullptr);
                                  },
                                  command::app, command::required<std::string>("request")));
  auto bad = run(d, "legacy_install_set", Payload{Json{{"request", 5}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text,
            "\"invalid args `request` for command `legacy_install_set`: invalid type: integer `5`, expected a "
            "string\"");
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DispatchTest, AThrowingBodyRejectsItsCallInsteadOfLeavingItPending) {
  Dispatcher d;
  d.add("plain_throw", command::plain([]() -> Status { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so there is no message to read and the text falls back to
  // "unknown exception".
  d.add("async_throw", command::async([]() -> Status { throw 42; }));
  auto a = run(d, "plain_throw");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"Command plain_throw failed: boom\"");
  sink_calls = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(run(d, "async_throw").text, "\"Command async_throw failed: unknown exception\"");
}

TEST_F(DispatchTest, EachCallIsAnsweredExactlyOnce) {
  Dispatcher d;
  d.add("twice", command::async(
                     [](App app) -> Status {
                       (void)app;
                       return {};
                     },
                     command::app));
  // Two answers from two threads: the sink sees one.
  auto [inv, future] = call("x");
  // The thread holds its own copy of the responder, so this also checks that copies share one
  // answer.
  std::thread t([r = inv.responder] { r.resolve("1"); });
  inv.responder.reject("late");
  // Joining before the count is read makes sure both attempts have been made. Either one may win,
  // so the test checks how many answers arrived and not which.
  t.join();
  future.get();
  EXPECT_EQ(sink_calls->load(), 1);

  // A call dropped unanswered is rejected with the channel's dropped text.
  sink_calls = std::make_shared<std::atomic<int>>(0);
  std::future<Answer> dropped;
  {
    auto [lost, f] = call("x");
    // The future is moved out of the block so that it outlives the invocation. The end of the
    // block destroys the unanswered call, and that is what sends the rejection.
    dropped = std::move(f);
  }
  auto a = dropped.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"Command was dropped\"");
}

TEST_F(DispatchTest, AReplyThatCannotBeWrittenRejectsWithTheWritersMessage) {
  Dispatcher d;
  // These two bytes are not valid UTF-8, so writing the reply throws. ReplyWriter catches that
  // itself, and the call is rejected with the JSON library's message, without the "Command ...
  // failed" wording.
  d.add("bad_utf8", command::plain([]() -> Result<Json> { return Json(std::string("\xff\xfe")); }));
  auto a = run(d, "bad_utf8");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("invalid UTF-8"), std::string::npos) << a.text;
}

// Arrays nested `depth` deep around a string, built without recursion.
Json nested_arrays(std::size_t depth) {
  // Wraps the string from the inside out: a depth of 2 gives [["core"]]. Each step moves the value
  // built so far, because copying it would walk the whole nesting again.
  Json value = "core";
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST_F(DispatchTest, ArgumentNestingIsCheckedBeforeTheValueIsCopiedOrRead) {
  Dispatcher d;
  auto ran = std::make_shared<int>(0);
  d.add("any", command::plain(
                   [ran](Json) -> Status {
                     ++*ran;
                     return {};
                   },
                   command::required<Json>("request")));
  d.add("optional_any", command::async(
                            [ran](std::optional<Json>) -> Status {
                              ++*ran;
                              return {};
                            },
                            command::optional<Json>("request")));
  struct Case {
    const char* command;
    std::size_t depth;
    bool ok;
  };
  // The limit itself is accepted and one more level is refused. Only the value under the key is
  // measured, so the payload object around it does not count, and neither does the string at the
  // centre.
  const std::vector<Case> cases = {
      {"any", kJsonDepthLimit, true},        {"any", kJsonDepthLimit + 1, false},
      {"any", 100'000, false},               {"optional_any", 100'000, false},
      {"optional_any", kJsonDepthLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.depth));
    sink_calls = std::make_shared<std::atomic<int>>(0);
    Json payload = Json::object();
    payload["request"] = nested_arrays(c.depth);
    // The payload is moved in, so the deep value is not copied on its way to the check under test.
    auto a = run(d, c.command, json_payload(std::move(payload)));
    EXPECT_EQ(a.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(a.text, fmt::format("\"invalid args `request` for command `{}`: recursion limit exceeded\"", c.command));
    }
  }
  // One run for each of the two cases that sit exactly at the limit.
  EXPECT_EQ(*ran, 2);
}

TEST_F(DispatchTest, CommandsKnowTheirArgumentKeysForTheExportedTable) {
  Dispatcher d;
  d.add("b_second", command::async([](App, std::shared_ptr<Counter>, std::string, std::optional<bool>) -> Status { return {}; },
                                   command::app, command::state<Counter>(), command::required<std::string>("request"),
                                   command::optional<bool>("deepScan")));
  d.add("a_first", command::blocking("任务失败: ", [](App, Window) -> Status { return {}; }, command::app, command::window));
  // The names are chosen so that alphabetical order would differ: the specs come back in the order
  // the commands were added.
  auto specs = d.specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "b_second");
  EXPECT_EQ(mode_name(specs[0].mode), "async");
  // The application and the state are not JSON arguments and leave no entry. The other two keep
  // their declared order, and the optional one is marked as not required.
  EXPECT_EQ(specs[0].arguments,
            (std::vector<ArgumentKey>{{"request", "string", true}, {"deepScan", "boolean", false}}));
  EXPECT_EQ(specs[1].name, "a_first");
  EXPECT_EQ(mode_name(specs[1].mode), "blocking");
  EXPECT_TRUE(specs[1].arguments.empty());
}

TEST_F(DispatchTest, FrameworkOperationsAreOneTableWithTheCommandsReadersAndTexts) {
  std::map<std::string, CommandSpec> ops;
  // Keyed by name, so two operations sharing a name would collapse into one entry and the count
  // below would come out short.
  for (auto& op : framework_operations()) ops[op.name] = op;
  EXPECT_EQ(ops.size(), 23u);
  for (const auto& [name, op] : ops) {
    EXPECT_TRUE(name.starts_with("window|") || name.starts_with("event|")) << name;
    // Plain mode means that an operation is answered before invoke returns.
    EXPECT_EQ(op.mode, Command::Mode::plain) << name;
    EXPECT_TRUE(is_framework_operation(name));
  }
  // Operations that act on a window take this key first and may leave it out; window|list has no
  // arguments at all.
  const ArgumentKey label{"label", "string", false};
  EXPECT_EQ(ops["window|set_size"].arguments,
            (std::vector<ArgumentKey>{label, {"width", "number", true}, {"height", "number", true}}));
  EXPECT_EQ(ops["window|set_resizable"].arguments, (std::vector<ArgumentKey>{label, {"value", "boolean", true}}));
  EXPECT_EQ(ops["window|show"].arguments, std::vector<ArgumentKey>{label});
  EXPECT_TRUE(ops["window|list"].arguments.empty());
  EXPECT_EQ(ops["event|listen"].arguments,
            (std::vector<ArgumentKey>{{"event", "string", true}, {"handler", "integer", true}}));
  // The prefix alone is not enough: window|fly has the right form but is not in the table, and the
  // second name belongs to an application command.
  EXPECT_FALSE(is_framework_operation("window|fly"));
  EXPECT_FALSE(is_framework_operation("delivery_task_list"));

  // The headless application has no windows; the caller here has none either.
  const auto& table = framework_dispatcher();
  struct Case {
    const char* op;
    Json args;
    std::string text;
  };
  // A null label is refused as a wrong type, whereas command::optional would treat it as absent.
  // Without a label the caller's own window is wanted, and with "main" a window of that name, so
  // the two failures read differently. In the set_size case the label, the width and the missing
  // height are all wrong, and the label is reported because it is taken first.
  const std::vector<Case> cases = {
      {"window|show", {{"label", 5}},
       "\"invalid args `label` for command `window|show`: invalid type: integer `5`, expected a string\""},
      {"window|hide", {{"label", nullptr}},
       "\"invalid args `label` for command `window|hide`: invalid type: null, expected a string\""},
      {"window|center", {{"label", {{"label", "main"}}}},
       "\"invalid args `label` for command `window|center`: invalid type: map, expected a string\""},
      {"window|show", Json::object(), "\"current webview is not a WebviewWindow\""},
      {"window|show", {{"label", "main"}}, "\"window main not found\""},
      {"window|set_size", {{"label", 1}, {"width", "900"}},
       "\"invalid args `label` for command `window|set_size`: invalid type: integer `1`, expected a string\""},
      {"window|list", Json::object(), "[]"},
      {"event|listen", {{"event", "a"}},
       "\"invalid args `handler` for command `event|listen`: command event|listen missing required key handler\""},
      {"event|listen", {{"event", "bad name"}, {"handler", 1}}, "\"invalid event name: bad name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + std::string(" ") + c.args.dump());
    sink_calls = std::make_shared<std::atomic<int>>(0);
    auto [inv, future] = call(c.op, json_payload(c.args));
    EXPECT_TRUE(table.invoke(std::move(inv)));
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get().text, c.text);
  }
}

}  // namespace
}  // namespace vornw::framework
