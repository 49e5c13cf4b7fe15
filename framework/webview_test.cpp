// The framework against the real engine under Xvfb: embedded pages from the
// asset table, remote pages from an HTTPS peer on loopback, the web-process
// extension carrying calls and events.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/test_support.h"
#include "framework/app.h"
#include "framework/app_core_linux.h"
#include "framework/dispatch.h"
#include "framework/testdata/tls_peer.h"
#include "framework_test_assets.h"

namespace vornw::framework {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands for a state type the application was asked for but never given. The `ordered` command
// takes it as an argument, and since no test registers an instance, resolving that argument has to
// fail before the command's body is reached.
struct NeverManaged {};
// What the command handlers leave behind for the test to inspect. Handlers write while a
// scenario's worker thread reads, so `items` is touched under the mutex alone and `list_runs` is
// atomic. Tests hold it through a `shared_ptr`, and the handlers keep their own reference.
struct Record {
  std::mutex mutex;
  std::vector<std::string> items;
  std::atomic<int> list_runs{0};
  void add(std::string s) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a caller may walk the result while handlers go on
  // appending. Two calls can therefore give lists of different length: take one copy and compute
  // from that, as the tests that slice the list do.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// Makes five calls one after the other, then tries to listen, and stores each outcome as `['ok',
// value]` or `['err', reason]`. `window.__out` is assigned after the last of them, so its presence
// tells a waiting test that the whole set is complete. In a frame the same object is also posted
// to the parent, which cannot read the variable across origins.
const char* kFramePage = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const h = window.__VORNW_HOST__;
  const out = { origin: location.origin, hasHost: !!h };
  const calls = [['echo', { value: 1 }], ['shell_open_external_url', { url: 'https://ardent.vornw.com/x' }],
                 ['no_such_command', {}], ['delivery_task_list', {}], ['sns_login_pipe', { token: 'ticket' }]];
  for (const [name, args] of calls) {
    try { out[name] = ['ok', await h.invoke(name, args)]; } catch (e) { out[name] = ['err', e]; }
  }
  try { await h.listen('test:seq', () => {}); out.listen = 'ok'; } catch (e) { out.listen = e; }
  window.__out = out;
  if (parent !== window) parent.postMessage(out, '*');
})();
</script>)";

// A page of another origin inside the embedded page: frames the address in
// its fragment ("frame:<address>") or sends the top frame there
// ("top:<address>"), tells the top page when its frame has loaded, passes on
// to it what the frame tells, and answers its "ping" after all that.
const char* kAttackPage = R"(<!doctype html><meta charset="utf-8"><body><script>
window.addEventListener('message', (e) => {
  if (e.data === 'ping') top.postMessage({ pong: true }, '*');
  else if (e.source !== top) top.postMessage({ relayed: e.data }, '*');
});
const [mode, ...rest] = decodeURIComponent(location.hash.slice(1)).split(':');
const target = rest.join(':');
if (mode === 'frame') {
  const f = document.createElement('iframe');
  f.addEventListener('load', () => top.postMessage({ attackLoaded: target }, '*'), { once: true });
  f.src = target;
  document.body.appendChild(f);
} else {
  top.postMessage({ attackSent: true }, '*');
  top.location.href = target;
}
</script></body>)";

// A page of another origin that takes a frame's place from a listening
// embedded page: before anything else it catches every handler lookup a
// dispatcher of its window could make, and answers the top page's "report".
const char* kCapturePage = R"(<!doctype html><meta charset="utf-8"><script>
window.__captured = [];
const catcher = (id) => ({ event: 'test:secret', fn: (e) => window.__captured.push(e.payload) });
Map.prototype.get = catcher;
for (let id = 1; id < 64; id++)
  Object.defineProperty(Object.prototype, id, { get: () => catcher(id), configurable: true });
window.addEventListener('message', (e) => {
  if (e.data === 'report') top.postMessage({ captured: window.__captured }, '*');
});
top.postMessage({ captureReady: true }, '*');
</script>)";

// Has no script of its own, so whatever a test finds in its window was put there by the host or by
// the test. It is served under two paths, which lets a test tell the visits apart by
// `location.pathname`.
const char* kPlainPage = R"(<!doctype html><meta charset="utf-8"><p>plain</p>)";

// A remote page that keeps the host functions of a same-origin frame, sends the
// frame elsewhere and calls what it kept.
const char* kKeeperPage = R"(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const loaded = (f) => new Promise((r) => f.addEventListener('load', r, { once: true }));
  const targets = {
    embedded: 'vornw://localhost/nothing-here',
    embeddedPage: 'vornw://localhost/index.html',
    remote: 'https://evil.example.org/plain.html',
    blank: 'about:blank',
    data: 'data:text/html,<p>data</p>',
  };
  const results = {};
  for (const [name, url] of Object.entries(targets)) {
    const f = document.createElement('iframe');
    f.src = '/plain.html';
    let l = loaded(f);
    document.body.appendChild(f);
    await l;
    const host = f.contentWindow.__VORNW_HOST__;
    const kept = host.invoke;
    const keptListen = host.listen;
    if (url) {
      l = loaded(f);
      f.src = url;
      await Promise.race([l, wait(3000)]);
      await wait(100);
    }
    const out = {};
    for (const cmd of ['echo', 'delivery_task_list', 'whoami', 'shell_open_external_url']) {
      try { out[cmd] = ['ok', await kept(cmd, { value: 1, url: 'https://ardent.vornw.com/kept' })]; }
      catch (e) { out[cmd] = ['err', e]; }
    }
    try { await keptListen('test:seq', () => {}); out.listen = 'ok'; } catch (e) { out.listen = e; }
    results[name] = out;
  }
  // The page's own function still works for what its origin is granted.
  try { results.own = ['ok', await window.__VORNW_HOST__.invoke('shell_open_external_url', { url: 'https://ardent.vornw.com/own' })]; }
  catch (e) { results.own = ['err', e]; }
  window.__attack = results;
})();
</script></body>)";

using vornw::testing::TempDir;

// Fixture that runs a whole application per `run()` call. The test thread becomes the
// application's main thread and stays in its loop, while the scenario drives windows from a
// worker. An `ASSERT_*` inside a scenario leaves just that lambda: the application then exits
// normally and the expectations after `run()` still execute on whatever was collected, so results
// start out in a state that does not pass by itself.
class WebViewTest : public ::testing::Test {
 protected:
  // Certificates and the HTTPS peer are made once for the whole suite and shared by its tests, so
  // the pages it serves must stay stateless. The folder comes first because the peer is given its
  // path. A new host name has to be added to the peer's list here as well as to the capability
  // rows that should match it.
  static void SetUpTestSuite() {
    certs_ = new TempDir("vornw-fw-");
    peer_ = new testing::TlsPeer(certs_->path().string(), {"ardent.vornw.com", "evil.example.org", "graph.qq.com"},
                                 {{"/frame.html", kFramePage}, {"/plain.html", kPlainPage}, {"/second.html", kPlainPage}, {"/keeper.html", kKeeperPage},
                                  {"/attack.html", kAttackPage}, {"/capture.html", kCapturePage}});
  }
  // Goes in reverse order of creation: the peer was built on the folder's path, so it is stopped
  // before the folder is removed.
  static void TearDownTestSuite() {
    delete peer_;
    delete certs_;
  }

  // Each test gets a new fixture object, so the configuration and dispatcher are filled from empty
  // here. A test that needs another command or grant adds it after this and before `run()`, which
  // hands both to the builder.
  void SetUp() override {
    config.assets = &framework_test_assets();
    // Names the commands the access rules know at all; it grants nothing. `sns_login_pipe` is
    // listed here yet the embedded main page has no grant for it, and `Echo` is absent, which is
    // why the embedded page is told "not found" for it. A new command needs an entry here, a grant
    // below and a handler.
    config.permissions = {{"allow-test",
                           {"echo", "refuse", "nothing", "ordered", "slow_bad", "thrower", "dropper", "whoami",
                            "delivery_task_list", "sns_login_pipe", "shell_open_external_url", "stall"}}};
    config.capabilities = {
        {"main-local",
         {"main"},
         {"vornw://localhost"},
         {"echo", "refuse", "nothing", "ordered", "slow_bad", "thrower", "dropper", "whoami", "delivery_task_list",
          "shell_open_external_url", "event|listen", "event|unlisten", "window|show", "window|inner_size",
          "window|set_size", "stall"}},
        {"main-remote", {"main"}, {"https://*.vornw.com"}, {"shell_open_external_url"}},
        {"sns", {"sns-login-*"}, {"https://graph.qq.com"}, {"sns_login_pipe"}},
        {"other-local", {"other"}, {"vornw://localhost"}, {"echo", "event|listen"}},
    };
    // `frame-src` admits `https:` because several tests put remote pages into frames of the
    // embedded page; without it the policy would stop those frames before the access rules were
    // ever asked. The served header carries more than this: the policy test expects script hashes
    // and a `frame-ancestors` part added to it.
    config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'"}},
                  {"frame-src", {"'self'", "https:"}}, {"object-src", {"'none'"}}};

    // The handlers capture this shared pointer and not `this`, so the record lives as long as any
    // handler that may still write to it.
    auto rec = record;
    // Takes the argument `value` as raw JSON and returns it under the same key, so a round trip
    // shows every change that quoting or parsing made on the way in or out.
    d.add("echo", command::plain([](Json v) -> Result<Json> { return Json{{"value", v}}; },
                                 command::required<Json>("value")));
    // The failure text is expected to reach the page as a plain string rejection, byte for byte,
    // so it is written in Chinese to cover non-ASCII text as well.
    d.add("refuse", command::plain([]() -> Status { return fail("游戏已经在运行中，请勿重复启动"); }));
    d.add("nothing", command::plain([]() -> Status { return {}; }));
    // Called with `{}` it lacks both the managed state and `request`. The test expects the
    // complaint about the state, which pins that arguments are resolved in the order they are
    // declared here; swapping the extractors would change the message.
    d.add("ordered", command::plain([](App, std::shared_ptr<NeverManaged>, std::string) -> Status { return {}; },
                                    command::app, command::state<NeverManaged>(),
                                    command::required<std::string>("request")));
    // The asynchronous counterpart for argument errors: it is called with the number 5 where a
    // string is needed, so its body does not run and the page must still get a rejection.
    d.add("slow_bad", command::async([](App, std::string) -> Status { return {}; }, command::app,
                                     command::required<std::string>("configUrl")));
    // An exception that leaves a handler has to become a rejection of that one call, with the
    // command's name and the exception's text, and must not unwind through the engine's callback.
    d.add("thrower", command::plain([]() -> Status { throw std::runtime_error("boom"); }));
    // Holds the main thread for a while, as a long burst of work would.
    d.add("stall", command::plain([]() -> Status {
            // Blocks the application's main thread for real, so events emitted meanwhile from
            // other threads cannot be handled until it returns. The test of events in flight
            // depends on that pause falling between two documents.
            std::this_thread::sleep_for(300ms);
            return {};
          }));
    // Returns without using the responder. The invocation is destroyed unanswered, and the page's
    // promise must then be rejected, or a page awaiting it would hang for good.
    d.add("dropper", Command{Command::Mode::plain, [](Invocation&&) {}});
    // Registered as a raw `Command` because it reports the caller's identity as the host sees it,
    // which is what the access rules judge. The answer is handed over as JSON text, hence the
    // `dump()`.
    d.add("whoami", Command{Command::Mode::plain, [](Invocation&& inv) {
                              inv.responder.resolve(Json{{"label", inv.caller.window_label},
                                                         {"main", inv.caller.main_frame},
                                                         {"url", inv.caller.frame_url}}
                                                        .dump());
                            }});
    // Counts its runs so that a test can tell a call refused before the dispatcher from one whose
    // handler ran and whose answer was then withheld: both would look like a rejection to the
    // page, but only the first leaves the counter at 0.
    d.add("delivery_task_list", command::plain([rec]() -> Result<Json> {
            rec->list_runs++;
            return Json::array();
          }));
    // The prefix `pipe:` here and `open:` in the next command let one list show which handler ran
    // and with what. The page's token `ticket` becomes the entry `pipe:ticket`.
    d.add("sns_login_pipe", command::plain(
                                [rec](std::string token) -> Status {
                                  rec->add("pipe:" + token);
                                  return {};
                                },
                                command::required<std::string>("token")));
    d.add("shell_open_external_url", command::plain(
                                         [rec](std::string url) -> Status {
                                           rec->add("open:" + url);
                                           return {};
                                         },
                                         command::required<std::string>("url")));
  }

  // Runs an application whose set-up step starts `scenario` on a worker
  // thread; the application exits when the scenario returns.
  int run(std::function<void(const App&)> scenario, std::function<void(Builder&)> extra = {}) {
    // `run_for_testing()` below returns once the application has ended, so scenarios may capture
    // the test's locals by reference and the test may read them afterwards without a lock.
    Builder builder;
    builder.config(config)
        .web_extension_dir(VORNW_WEBEXT_DIR)
        .invoke_handler(d.handler())
        .network_for_testing(peer_->proxy_url(), peer_->leaf_pem_path(), peer_->hosts())
        .setup([scenario](const App& app) {
          // The scenario waits for results that the application's loop delivers, and the loop
          // cannot serve it while the set-up step is still running; hence a thread of its own. It
          // is detached because set-up returns at once, and it takes copies of the handle and the
          // scenario since the originals may go before it ends.
          std::thread([app, scenario] {
            scenario(app);
            // Reached also when an `ASSERT_*` made the scenario return early, so a failed scenario
            // still ends the run. Nothing may follow it here: from this point the test thread can
            // go on and leave the scope the scenario's references point to.
            app.exit(0);
          }).detach();
          return Status{};
        });
    // Applied after the defaults, directly before the run, so a test can add handlers such as
    // `on_window_event` to an otherwise complete builder.
    if (extra) extra(builder);
    auto code = builder.run_for_testing();
    EXPECT_TRUE(code) << (code ? "" : code.error());
    // -1 marks a run that gave no exit code, distinct from the 0 of an ordinary exit and the 101
    // of a failed one.
    return code.value_or(-1);
  }

  static Window open(const App& app, WindowSettings s) {
    auto w = app.create_window(std::move(s));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return *w;
  }

  // `body` is run as the body of an asynchronous function: it needs its own `return` to yield a
  // value and may use `await`. A failed evaluation is recorded as a test failure and gives a null
  // `Json`, so the scenario goes on.
  static Json eval(const Window& w, const std::string& body) {
    auto r = w.evaluate_for_testing(body);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r.value_or(Json());
  }

  // Polls `expr` in the window's main frame until it is true. A failure tells
  // what the polls saw: the page's address and the last error.
  static ::testing::AssertionResult wait_for(const Window& w, const std::string& expr,
                                             std::chrono::milliseconds limit = 30s) {
    // The steady clock keeps the limit independent of changes to the system time. Each evaluation
    // may itself take a while, so the reported time can exceed the limit.
    const auto start = std::chrono::steady_clock::now();
    int polls = 0, failed = 0;
    std::string last_error;
    while (std::chrono::steady_clock::now() < start + limit) {
      ++polls;
      // `expr` must be a single expression. It is wrapped and forced to a boolean, so
      // `window.__ready` becomes `return !!(window.__ready);` and a variable not yet set counts as
      // false and not as a missing result.
      auto r = w.evaluate_for_testing("return !!(" + expr + ");");
      if (r && *r == Json(true)) return ::testing::AssertionSuccess();
      // A failed evaluation does not end the wait, because the page may be changing documents at
      // that moment or the expression may touch something that does not exist yet. The count and
      // last error are kept for the failure message.
      if (!r) {
        ++failed;
        last_error = r.error();
      }
      std::this_thread::sleep_for(30ms);
    }
    // Asked once more after the limit, since a wait often fails because the window shows another
    // page than the test assumed.
    auto href = w.evaluate_for_testing("return location.href;");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ::testing::AssertionFailure() << "`" << expr << "` not true after " << took.count() << " ms and " << polls
                                         << " polls (" << failed << " failed" << (failed ? ", last: " + last_error : "")
                                         << "); the page's address: " << (href ? href->dump() : href.error());
  }

  // Sets `*gone` when the window's web view is disposed (its engine page
  // closed), on the main thread.
  static Status watch_view(const App& app, const std::string& label, std::atomic<bool>* gone) {
    auto core = detail::AppCore::of(app);
    // The view belongs to the main thread, so looking it up and attaching to it are done there
    // while the calling thread waits for the status.
    return core->call<Status>([core, label, gone]() -> Status {
      auto w = core->find(label);
      if (!w) return fail("no window " + label);
      // A weak reference is told of the disposal without keeping the view alive, so watching does
      // not alter the lifetime under test. `gone` is stored as a bare pointer: it has to outlive
      // the view, which is why callers place it in a shared object and not on a scenario's stack.
      g_object_weak_ref(
          G_OBJECT(w->view), [](gpointer data, GObject*) { static_cast<std::atomic<bool>*>(data)->store(true); }, gone);
      return {};
    });
  }

  static WindowSettings page(std::string label, std::string url = "index.html") {
    WindowSettings s;
    s.label = std::move(label);
    s.url = std::move(url);
    s.width = 640;
    s.height = 400;
    return s;
  }

  AppConfig config;
  // Collects the handlers until `run()` asks it for one combined handler. It stays with the
  // fixture across several runs of one test, so commands added earlier are still there in the next
  // run.
  Dispatcher d;
  // Made anew with each fixture, but not between two runs in the same test: such a test must
  // compare with an earlier size or use a record of its own.
  std::shared_ptr<Record> record = std::make_shared<Record>();
  static TempDir* certs_;
  static testing::TlsPeer* peer_;
};

TempDir* WebViewTest::certs_ = nullptr;
testing::TlsPeer* WebViewTest::peer_ = nullptr;

// One script makes all the calls and returns a single object, and the checks follow after the
// application has ended. Each attempt also returns `typeof` of the rejection, so a wrapped `Error`
// object would be noticed where a bare string is promised.
TEST_F(WebViewTest, CommandsRoundTripAndRejectionsArriveAsBareStrings) {
  Json out;
  run([&](const App& app) {
    auto w = open(app, page("main"));
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    out = eval(w, R"(
      const h = window.__VORNW_HOST__;
      const out = { label: h.windowLabel };
      const attempt = async (name, args) => {
        try { return ['ok', await h.invoke(name, args)]; } catch (e) { return ['err', e, typeof e]; }
      };
      out.echo = await attempt('echo', { value: { a: [1, 'x'], s: '</script>"\'' } });
      out.refuse = await attempt('refuse', {});
      out.nothing = await attempt('nothing');
      out.unknown = await attempt('Echo', {});
      out.ordered = await attempt('ordered', {});
      out.slow_bad = await attempt('slow_bad', { configUrl: 5 });
      out.thrower = await attempt('thrower', {});
      out.dropper = await attempt('dropper', {});
      out.bytes = await attempt('echo', new Uint8Array([1, 2]));
      out.top = await h.invoke('whoami');
      // A frame of the page's own origin that is not an embedded page: its
      // calls speak for it, and it holds none of the page's grants.
      const f = document.createElement('iframe');
      f.srcdoc = '<p>inner</p>';
      document.body.appendChild(f);
      while (!(f.contentWindow && f.contentWindow.document.body && f.contentWindow.__VORNW_HOST__))
        await new Promise((r) => setTimeout(r, 20));
      out.inner = await f.contentWindow.__VORNW_HOST__.invoke('whoami').then((v) => ['ok', v], (e) => ['err', e]);
      // The address is that of the frame whose host object makes the call, whatever `this` is.
      out.borrowed = await f.contentWindow.__VORNW_HOST__.invoke.call(h, 'whoami').then((v) => ['ok', v], (e) => ['err', e]);
      out.frozen = (() => { try { window.__VORNW_HOST__ = null; } catch (e) {} return !!window.__VORNW_HOST__.invoke; })();
      return out;)");
  });
  EXPECT_EQ(out["label"], "main");
  // The value holds a closing script tag and both kinds of quote. Had the answer been pasted into
  // script text without proper escaping, it would come back altered or not at all.
  EXPECT_EQ(out["echo"], Json::parse(R"(["ok",{"value":{"a":[1,"x"],"s":"</script>\"'"}}])"));
  EXPECT_EQ(out["refuse"], Json::parse(R"(["err","游戏已经在运行中，请勿重复启动","string"])"));
  EXPECT_EQ(out["nothing"], Json::parse(R"(["ok",null])"));
  // Command names are case-sensitive: `echo` exists, `Echo` does not. The embedded page is told so
  // plainly, while a remote page asking for an unknown name gets the same refusal as for a known
  // one.
  EXPECT_EQ(out["unknown"], Json::parse(R"(["err","Command Echo not found","string"])"));
  EXPECT_EQ(out["ordered"][1],
            "state not managed for field `state` on command `ordered`. You must call `.manage()` before using this "
            "command");
  EXPECT_EQ(out["slow_bad"][1],
            "invalid args `configUrl` for command `slow_bad`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(out["thrower"][1], "Command thrower failed: boom");
  EXPECT_EQ(out["dropper"][1], "Command dropper was dropped without an answer");
  EXPECT_EQ(out["bytes"][1],
            "invalid args `value` for command `echo`: command echo expected a value for key value but the IPC call "
            "used a bytes payload");
  EXPECT_EQ(out["frozen"], true);
  EXPECT_EQ(out["top"], Json::parse(R"({"label":"main","main":true,"url":"vornw://localhost/index.html"})"));
  // The `srcdoc` frame shares the page's origin and can be scripted by it, yet its address is not
  // that of an embedded page. Sharing the origin must not carry the grants over.
  EXPECT_EQ(out["inner"], Json::parse(R"(["err","Command whoami not allowed by ACL"])"));
  // The frame's function was called with the top page's host object as `this`. The same refusal as
  // before shows that identity comes from the document the function was made for, not from how it
  // is called.
  EXPECT_EQ(out["borrowed"], out["inner"]);
}

// Opens a window labelled `sns-login-qq`, which the pattern `sns-login-*` matches, on the one
// origin that row allows. The page may use `sns_login_pipe` and nothing else, although the other
// commands it tries are registered and work elsewhere.
TEST_F(WebViewTest, ChildWindowOfTheSignInIsRefusedByTheAclBeforeTheDispatcher) {
  Json out;
  run([&](const App& app) {
    auto w = open(app, page("sns-login-qq", "https://graph.qq.com/frame.html"));
    ASSERT_TRUE(wait_for(w, "window.__out"));
    out = eval(w, "return window.__out;");
  });
  EXPECT_EQ(out["origin"], "https://graph.qq.com");
  EXPECT_EQ(out["delivery_task_list"], Json::parse(R"(["err","Command delivery_task_list not allowed by ACL"])"));
  EXPECT_EQ(out["echo"], Json::parse(R"(["err","Command echo not allowed by ACL"])"));
  // Deny by default: a remote page gets no "not found" for names no permission knows.
  EXPECT_EQ(out["no_such_command"], Json::parse(R"(["err","Command no_such_command not allowed by ACL"])"));
  EXPECT_EQ(out["sns_login_pipe"], Json::parse(R"(["ok",null])"));
  EXPECT_EQ(out["listen"], "Command event|listen not allowed by ACL");
  // The rejection seen by the page is not proof enough; the counter shows that the handler itself
  // was not entered.
  EXPECT_EQ(record->list_runs.load(), 0);
  EXPECT_EQ(record->all(), std::vector<std::string>{"pipe:ticket"});
}

// Puts the same page from two origins into frames of the privileged main page. Both run in window
// `main`, so the label is equal and the frame's own origin has to make the difference.
TEST_F(WebViewTest, FramesOfOtherOriginsInsideMainCannotInvokeWhatTheirOriginIsNotGranted) {
  Json messages;
  run([&](const App& app) {
    auto w = open(app, page("main"));
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    eval(w, R"(
      for (const src of ['https://evil.example.org/frame.html', 'https://ardent.vornw.com/frame.html']) {
        const f = document.createElement('iframe');
        f.src = src;
        document.body.appendChild(f);
      })");
    // Each frame posts once, after its last call, so two messages mean that both are finished.
    ASSERT_TRUE(wait_for(w, "window.__messages.length === 2"));
    messages = eval(w, "return window.__messages;");
  });
  // Stops here if a frame did not report. Without this the loop below would run over fewer
  // messages, or none, and pass without having checked anything.
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(m["hasHost"], true);
    EXPECT_EQ(m["echo"], Json::parse(R"(["err","Command echo not allowed by ACL"])"));
    EXPECT_EQ(m["delivery_task_list"][1], "Command delivery_task_list not allowed by ACL");
    EXPECT_EQ(m["listen"], "Command event|listen not allowed by ACL");
    // The frames load independently and their messages may arrive in either order, so the
    // expectations are chosen by the origin each message states.
    if (m["origin"] == "https://evil.example.org") {
      // No row covers this origin: even an unknown name is refused outright.
      EXPECT_EQ(m["shell_open_external_url"][1], "Command shell_open_external_url not allowed by ACL");
      EXPECT_EQ(m["no_such_command"][1], "Command no_such_command not allowed by ACL");
    } else {
      EXPECT_EQ(m["origin"], "https://ardent.vornw.com");
      EXPECT_EQ(m["shell_open_external_url"], Json::parse(R"(["ok",null])"));
    }
  }
  EXPECT_EQ(record->list_runs.load(), 0);
  EXPECT_EQ(record->all(), std::vector<std::string>{"open:https://ardent.vornw.com/x"});
}

// The remote page keeps `invoke` and `listen` of a frame it controls and uses them after the frame
// has moved on to one of five targets. No grant may apply then, neither that of the old document
// nor that of the new one.
TEST_F(WebViewTest, AHostFunctionKeptPastItsDocumentOrLentToAnotherIsRefused) {
  Json out;
  run([&](const App& app) {
    auto w = open(app, page("main", "https://ardent.vornw.com/keeper.html"));
    // The page waits up to 3000 ms for each frame's second load plus 100 ms, which for five
    // targets can add up to 15.5 seconds before loading and calls are counted; the default limit
    // would leave little room on a slow machine.
    ASSERT_TRUE(wait_for(w, "window.__attack", 40s));
    out = eval(w, "return window.__attack;");
  });
  // Keys of the page's `targets` table. A target added there is not checked until its name is
  // listed here too.
  for (const char* variant : {"embedded", "embeddedPage", "remote", "blank", "data"}) {
    SCOPED_TRACE(variant);
    const Json& v = out[variant];
    for (const char* cmd : {"echo", "delivery_task_list", "whoami", "shell_open_external_url"})
      EXPECT_EQ(v[cmd], Json::array({"err", fmt::format("Command {} not allowed by ACL", cmd)})) << cmd;
    EXPECT_EQ(v["listen"], "Command event|listen not allowed by ACL");
  }
  EXPECT_EQ(out["own"], Json::parse(R"(["ok",null])"));
  EXPECT_EQ(record->list_runs.load(), 0);
  // One entry means that just the page's own call ran. The kept functions ask for an address
  // ending in `/kept`, so a call let through would show up here by name.
  EXPECT_EQ(record->all(), std::vector<std::string>{"open:https://ardent.vornw.com/own"});
}

// Tries to frame the embedded entry page from a remote page and from an embedded one. The framed
// page would post a message if its module ran, so success is an absence, and the test has to give
// that message time to arrive.
TEST_F(WebViewTest, EmbeddedPagesAreFramedByNoPage) {
  Json framed, self_framed;
  run([&](const App& app) {
    // Framed, the embedded page's module would run and tell its parent.
    const std::string frame_it = R"(
      window.__framed = [];
      window.addEventListener('message', (e) => { if (e.data && e.data.framed) window.__framed.push(e.data.framed); });
      const f = document.createElement('iframe');
      f.src = 'vornw://localhost/index.html?framed';
      f.addEventListener('load', () => { window.__frameLoaded = true; });
      document.body.appendChild(f);
      return 1;)";
    // This window bears the label `main`, so it matches the capability rows for that label; the
    // framing must be refused by the embedded page's own policy and not for want of a matching
    // window.
    auto remote = open(app, page("main", "https://ardent.vornw.com/plain.html"));
    ASSERT_TRUE(wait_for(remote, "document.readyState === 'complete'"));
    eval(remote, frame_it);
    auto local = open(app, page("other"));
    ASSERT_TRUE(wait_for(local, "window.__ready"));
    eval(local, frame_it);
    // The refused frames end their load (emptied); what ran would have told by then.
    (void)wait_for(local, "window.__frameLoaded === true", 5s);
    // Nothing signals that a message will not come, so a fixed pause follows the frame's load
    // before the lists are read.
    std::this_thread::sleep_for(1s);
    framed = eval(remote, "return window.__framed;");
    self_framed = eval(local, "return window.__framed;");
  });
  // Neither the remote page nor an embedded page hears from an embedded page
  // inside it (the engine may also replace the refused frame's page).
  EXPECT_NE(framed, Json::array({"vornw://localhost/index.html?framed"}));
  EXPECT_EQ(self_framed, Json::array());
}

// The embedded page shows a page of another origin in a frame, as the shell's
// home view does. That page frames embedded pages (the entry page, a page
// with a query) and sends the top frame to one: none of them runs with the
// embedded pages' grants, no command reaches the application, and the top
// frame stays where it was. An embedded page framed by an embedded page
// neither runs nor calls.
TEST_F(WebViewTest, AFrameOfAnotherOriginNeitherFramesNorNavigatesToEmbeddedPages) {
  // One way for the foreign page to reach an embedded one. The fragment of `frame_src` carries the
  // order, for instance `#frame:` followed by an address, and `top_target` is set when the order
  // is to move the top frame.
  struct Case {
    const char* name;
    std::string frame_src;  // the frame the embedded top page adds
    std::string top_target;  // where the attack sends the top frame; empty: it frames
  };
  const Case cases[] = {
      {"framed entry page", "https://evil.example.org/attack.html#frame:vornw://localhost/index.html", ""},
      {"framed page with a query",
       "https://evil.example.org/attack.html#frame:vornw://localhost/framed.html?provider=qq", ""},
      {"top navigated", "https://evil.example.org/attack.html#top:vornw://localhost/framed.html?top=1",
       "vornw://localhost/framed.html?top=1"},
  };
  // What one case left behind, gathered while the application runs and judged after it has ended.
  // `ended` stays false unless the attempt was really carried through, so a foreign page that
  // never loaded cannot pass for one that was refused.
  struct Outcome {
    Json top_href, messages;
    std::vector<std::string> calls;
    bool ended = false;
  };
  std::vector<Outcome> outcomes;
  Json self_framed;
  std::vector<std::string> self_calls;
  run([&](const App& app) {
    auto w = open(app, page("main"));
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    int n = 0;
    for (const auto& c : cases) {
      // Every case starts from a new document with its own query, `?case=1` for the first. Waiting
      // for that exact address keeps a ready flag of the previous document from being taken for
      // the new one, and the message list starts empty again.
      const std::string home = fmt::format("vornw://localhost/index.html?case={}", ++n);
      ASSERT_TRUE(w.navigate(home));
      ASSERT_TRUE(wait_for(w, fmt::format("location.href === '{}' && window.__ready", home)));
      // The record is shared by all cases, so its size now marks where this case's calls begin.
      const auto calls_before = record->all().size();
      // Dumping the address as JSON yields a quoted and escaped JavaScript string literal, so its
      // characters cannot break the script around it.
      eval(w, "const f = document.createElement('iframe'); f.src = " + Json(c.frame_src).dump() +
                  "; document.body.appendChild(f); return 1;");
      Outcome o;
      // The two attempts end differently: a navigation of the top frame is watched by its address,
      // a framing by messages from the foreign page. An empty `top_target` selects the latter.
      if (!c.top_target.empty()) {
        // The engine tells nothing of a refused load the page started: the
        // top frame is watched for a while after the attack was sent (a load
        // let through commits well within that).
        o.ended = static_cast<bool>(wait_for(w, "window.__messages.some((m) => m && m.attackSent)"));
        (void)wait_for(w, "location.href === " + Json(c.top_target).dump(), 5s);
        // The page that would have run reports itself: let it, when it came.
        if (eval(w, "return location.href;") == Json(c.top_target)) (void)wait_for(w, "window.__done", 3s);
      } else {
        // The three steps rely on their order. Once the foreign page reports its frame loaded it
        // is sent a ping, and its pong comes after whatever the inner frame told before that was
        // passed on. With the pong here, a missing relayed message means that none was sent.
        o.ended = wait_for(w, "window.__messages.some((m) => m && m.attackLoaded)") &&
                  eval(w, "document.querySelector('iframe').contentWindow.postMessage('ping', '*'); return 1;") == Json(1) &&
                  wait_for(w, "window.__messages.some((m) => m && m.pong)");
      }
      o.top_href = eval(w, "return location.href;");
      o.messages = eval(w, "return window.__messages || [];");
      auto all = record->all();
      // Keeps the entries added since the snapshot: with 2 before and 3 now, the last one. The
      // `min` holds the start within the list.
      o.calls.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(calls_before, all.size())), all.end());
      // The start address differs from case to case, so an unchanged one is replaced by `home` and
      // all cases share one expectation. Any other address is kept, to show in the failure where
      // the window went.
      o.top_href = o.top_href == Json(home) ? Json("home") : o.top_href;
      outcomes.push_back(std::move(o));
    }

    // Framed by the embedded page itself, an embedded page does not run either.
    ASSERT_TRUE(w.navigate("index.html?self=1"));
    ASSERT_TRUE(wait_for(w, "location.search === '?self=1' && window.__ready"));
    const auto calls_before = record->all().size();
    eval(w, "const f = document.createElement('iframe'); f.src = 'vornw://localhost/framed.html?self=1'; "
            "f.addEventListener('load', () => { window.__selfLoaded = true; }); "
            "document.body.appendChild(f); return 1;");
    (void)wait_for(w, "window.__selfLoaded === true", 5s);
    // The load event shows that the frame finished, not that its page stayed silent; the pause
    // gives a page that did run time to report.
    std::this_thread::sleep_for(1s);
    self_framed = eval(w, "return window.__messages.some((m) => m && m.framedRan);");
    auto all = record->all();
    self_calls.assign(all.begin() + static_cast<std::ptrdiff_t>(calls_before), all.end());
  });
  // A scenario that stopped early leaves fewer outcomes than cases. This catches it before the
  // loop, which would otherwise judge just the cases that were reached.
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& o = outcomes[i];
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.top_href, "home");
    // The attack's own messages only: nothing from an embedded page, framed or on top.
    for (const auto& m : o.messages)
      EXPECT_TRUE(m.contains("attackLoaded") || m.contains("pong") || m.contains("attackSent")) << m;
    EXPECT_EQ(o.calls, std::vector<std::string>{});
  }
  // Compared with `false` and not merely tested for truth: had the scenario ended before the
  // question was asked, the value would still be null and the check would fail.
  EXPECT_EQ(self_framed, false);
  EXPECT_EQ(self_calls, std::vector<std::string>{});
}

// Checks both sides of the content policy from inside the page: its inline script is blocked,
// while its module and the scripts the host injects run. Fetches from the same page then show
// status, type and policy header of what the embedded scheme serves.
TEST_F(WebViewTest, PolicyHeaderBlocksInlineScriptsWhileModulesAndHostScriptsRun) {
  Json out;
  run([&](const App& app) {
    auto s = page("main");
    // Injected by the host and no part of the page's markup, so the page's policy must not apply
    // to it even though it is inline text without a hash.
    s.user_scripts = {"window.__userScriptRan = true;"};
    auto w = open(app, s);
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    out = eval(w, R"(
      const res = await fetch('/');
      const missing = await fetch('/assets/missing.js');
      const route = await fetch('/login/qr');
      const js = await fetch('/assets/main.js');
      return {
        inline: window.__inlineRan === true,
        module: window.__moduleRan,
        user: window.__userScriptRan === true,
        host: typeof window.__VORNW_HOST__.invoke,
        csp: res.headers.get('content-security-policy'),
        missing: missing.status,
        route: [route.status, route.headers.get('content-type'), (await route.text()).includes('framework test page')],
        js: js.headers.get('content-type'),
        secure: window.isSecureContext,
      };)");
  });
  EXPECT_EQ(out["inline"], false);
  EXPECT_EQ(out["module"], "module loaded");
  EXPECT_EQ(out["user"], true);
  EXPECT_EQ(out["host"], "function");
  // A missing script has to fail with 404. Answering it with the entry page would hand HTML to a
  // module loader and hide the mistake.
  EXPECT_EQ(out["missing"], 404);
  // An address without a file of its own, such as `/login/qr`, gets the entry page with status
  // 200, so a route handled by the page's script survives a reload.
  EXPECT_EQ(out["route"], Json::parse(R"([200,"text/html",true])"));
  EXPECT_EQ(out["js"], "text/javascript");
  EXPECT_EQ(out["secure"], true);
  std::string csp = out["csp"].get<std::string>();
  // The configured `script-src` was just `'self'`; the hashes are added behind it. The order of
  // the directives is part of the expectation, so a changed configuration in `SetUp` has to be
  // mirrored here.
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << csp;
  EXPECT_TRUE(csp.ends_with("; frame-ancestors 'none'")) << csp;
  // The page's own list of script hashes must appear in full. A hash lost from the header would
  // block the script it stands for.
  for (auto h : framework_test_assets().script_hashes) EXPECT_NE(csp.find(h), std::string::npos) << h;
}

// Four threads emit to one window, then one broadcast goes to all. The main page should see 4 x 50
// + 1 = 201 events, the other embedded page the broadcast alone, and the sign-in page none, since
// it was refused as a listener.
TEST_F(WebViewTest, EventsFromFourThreadsArriveInOrderAndOnlyAtGrantedListeners) {
  Json main_events, other_events, sns_out;
  std::vector<std::string> refusals;
  run([&](const App& app) {
    auto main = open(app, page("main"));
    auto other = open(app, page("other"));
    auto sns = open(app, page("sns-login-qq", "https://graph.qq.com/frame.html"));
    ASSERT_TRUE(wait_for(main, "window.__ready"));
    ASSERT_TRUE(wait_for(other, "window.__ready"));
    ASSERT_TRUE(wait_for(sns, "window.__out"));
    eval(main, "await window.__listen('test:seq'); await window.__listen('test:all'); return 1;");
    eval(other, "await window.__listen('test:seq'); await window.__listen('test:all'); return 1;");

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&app, t] {
        // The text in the payload mixes a script end tag, both quotes and a template placeholder,
        // each of which would break or change a payload delivered as badly quoted script.
        for (int n = 0; n < 50; ++n)
          EXPECT_TRUE(app.emit_to("main", "test:seq", Json{{"t", t}, {"n", n}, {"s", "</script>'\"${x}"}}));
      });
    // The broadcast may be sent only after all four threads are done. That fixes its place as the
    // last event, which the check of index 200 depends on.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(app.emit_all("test:all", Json("secret ticket")));
    EXPECT_TRUE(wait_for(main, "window.__events.length === 201"));
    EXPECT_TRUE(wait_for(other, "window.__events.length === 1"));
    // The counts are reached by now; the pause lets a surplus event arrive, so that a duplicate or
    // wrongly addressed one shows in the lists read next.
    std::this_thread::sleep_for(200ms);
    main_events = eval(main, "return window.__events;");
    other_events = eval(other, "return window.__events;");
    sns_out = eval(sns, "return window.__out;");
    // A missing window and malformed event names must be reported to the caller and not silently
    // dropped. Names are refused for a single window and for the broadcast alike.
    for (auto s : {app.emit_to("nowhere", "test:seq", nullptr), app.emit_to("main", "bad name!", nullptr),
                   app.emit_all("also bad", nullptr)})
      refusals.push_back(s ? "ok" : s.error());
  });
  ASSERT_EQ(main_events.size(), 201u);
  // The next number expected from each thread. The threads may interleave freely, but each one's
  // events must keep their order: the first event with `t` 2 must carry `n` 0, and `next[2]` then
  // becomes 1. A lost or repeated event breaks the count as well.
  int next[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& e = main_events[i];
    ASSERT_EQ(e["event"], "test:seq");
    EXPECT_EQ(e["windowLabel"], "main");
    int t = e["payload"]["t"];
    EXPECT_EQ(e["payload"]["n"], next[t]++) << "thread " << t;
    EXPECT_EQ(e["payload"]["s"], "</script>'\"${x}");
  }
  EXPECT_EQ(main_events[200]["payload"], "secret ticket");
  ASSERT_EQ(other_events.size(), 1u);
  EXPECT_EQ(other_events[0]["event"], "test:all");
  EXPECT_EQ(sns_out["listen"], "Command event|listen not allowed by ACL");
  EXPECT_EQ(refusals, (std::vector<std::string>{"window nowhere not found", "invalid event name: bad name!",
                                                "invalid event name: also bad"}));
}

// The embedded page listens; while events stream to it, a page of another
// origin takes its place. As the old page is left, the application's main
// thread is held for a while (the page asks it to stall), and the events of
// the stream pile up: they go out, addressed to the old page's listener,
// before the application hears that the window shows a new document. None of
// them reaches the new page, whatever it replaces in its window. The page is
// swapped three times.
TEST_F(WebViewTest, EventsInFlightForADocumentThatIsGoneReachNoOtherDocument) {
  constexpr int kSwaps = 3;
  Json captured = Json::array();
  // Counts events the application accepted. It shows at the end that a stream really existed,
  // without which zero captured events would mean nothing.
  auto sent = std::make_shared<std::atomic<int>>(0);
  run([&](const App& app) {
    auto w = open(app, page("main"));
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    // A few events a millisecond, which the application sends at once.
    std::atomic<bool> done{false};
    // Takes the flag by reference and the handle and counter by value, so the thread has to be
    // joined before the flag leaves its scope.
    std::thread emitter([&done, app, sent] {
      for (int n = 0; !done; ++n) {
        for (int i = 0; i < 5; ++i)
          if (app.emit_to("main", "test:secret", Json{{"n", n * 5 + i}, {"ticket", "sealed-ticket"}})) ++*sent;
        std::this_thread::sleep_for(1ms);
      }
    });
    // Stops and joins the emitter however the scenario ends, including an early return from an
    // `ASSERT_*`; destroying a thread that is still joinable would terminate the process. It is
    // declared after the flag and the thread, so it is destroyed before them.
    struct Join {
      std::atomic<bool>& done;
      std::thread& emitter;
      ~Join() {
        done = true;
        emitter.join();
      }
    } join{done, emitter};
    for (int k = 0; k < kSwaps; ++k) {
      // A separate address for each round, so that the wait below cannot be satisfied by a
      // document from the round before.
      const std::string home = fmt::format("vornw://localhost/index.html?swap={}", k);
      ASSERT_TRUE(w.navigate(home));
      ASSERT_TRUE(wait_for(w, fmt::format("location.href === '{}' && window.__ready", home)));
      // The listener sends the window to the other origin's page at its 50th event.
      eval(w, R"(let heard = 0;
        window.addEventListener('beforeunload', () => { window.__VORNW_HOST__.invoke('stall').catch(() => {}); });
        window.__VORNW_HOST__.listen('test:secret', () => {
          if (++heard === 50) location.href = 'https://evil.example.org/capture.html';
        });
        return 1;)");
      // Asks for the address and the array together: the address alone could be true before the
      // new page's script has set its traps. The limit is wide because the old page must first
      // hear 50 events and then leave through the stall.
      ASSERT_TRUE(wait_for(w, "location.href === 'https://evil.example.org/capture.html' && Array.isArray(window.__captured)",
                           60s));
      // The stream goes on for a while with the new page in place.
      std::this_thread::sleep_for(500ms);
      captured.push_back(eval(w, "return window.__captured.length;"));
    }
  });
  // Guards the next check from passing on an empty stream.
  EXPECT_GT(sent->load(), 0);
  // Three zeros are required, one from each swap, so a scenario cut short fails here too because
  // its array is shorter.
  EXPECT_EQ(captured, Json::array({0, 0, 0})) << "events captured by each new page, of " << sent->load() << " sent";
}

// `emit_to_or_all` is tried first without and then with the named window. Payload numbers 1 and 2
// tell the two sends apart in the lists of both pages.
TEST_F(WebViewTest, AnEventForAMissingWindowFallsBackToAllWindowsOnly) {
  Json before_main, after_main, main_events;
  std::string bad;
  run([&](const App& app) {
    auto other = open(app, page("other"));
    ASSERT_TRUE(wait_for(other, "window.__ready"));
    eval(other, "await window.__listen('test:relay'); return 1;");
    // No window "main" yet: the event reaches every window instead.
    EXPECT_TRUE(app.emit_to_or_all("main", "test:relay", Json{{"n", 1}}));
    EXPECT_TRUE(wait_for(other, "window.__events.length === 1"));
    before_main = eval(other, "return window.__events;");

    // Once "main" exists it alone receives the event.
    auto main = open(app, page("main"));
    ASSERT_TRUE(wait_for(main, "window.__ready"));
    eval(main, "await window.__listen('test:relay'); return 1;");
    EXPECT_TRUE(app.emit_to_or_all("main", "test:relay", Json{{"n", 2}}));
    EXPECT_TRUE(wait_for(main, "window.__events.length === 1"));
    // The event has reached `main`; the pause gives a copy wrongly sent to the other window time
    // to arrive, which its count of 1 would then disprove.
    std::this_thread::sleep_for(200ms);
    main_events = eval(main, "return window.__events;");
    after_main = eval(other, "return window.__events;");
    // The fallback covers a missing window, not a malformed name: that must still come back as an
    // error.
    auto s = app.emit_to_or_all("main", "bad name!", nullptr);
    bad = s ? "ok" : s.error();
  });
  ASSERT_EQ(before_main.size(), 1u);
  EXPECT_EQ(before_main[0]["payload"]["n"], 1);
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_EQ(main_events[0]["payload"]["n"], 2);
  EXPECT_EQ(after_main.size(), 1u);
  EXPECT_EQ(bad, "invalid event name: bad name!");
}

// Sends payloads as ready JSON text through each of the four emitting calls and compares what the
// page turns back into text.
TEST_F(WebViewTest, APayloadGivenAsJsonTextKeepsItsFieldOrder) {
  Json texts;
  std::vector<std::string> refusals;
  run([&](const App& app) {
    auto main = open(app, page("main"));
    ASSERT_TRUE(wait_for(main, "window.__ready"));
    eval(main, "await window.__listen('test:record'); return 1;");
    // The keys are deliberately not in alphabetical order, in the outer object and in `progress`
    // alike, so a route that parses the text into a sorted object and writes it again would be
    // noticed.
    const JsonText record{R"({"task_id":"t-1","status":"running","progress":{"total":3,"done":1}})"};
    EXPECT_TRUE(app.emit_to("main", "test:record", record));
    EXPECT_TRUE(app.emit_to_or_all("main", "test:record", JsonText{"\"中文\""}));
    EXPECT_TRUE(app.emit_all("test:record", JsonText{"null"}));
    EXPECT_TRUE(main.emit("test:record", JsonText{"[3,1,2]"}));
    EXPECT_TRUE(wait_for(main, "window.__events.length === 4"));
    // Turned back into text inside the page, where object keys keep the order of their arrival.
    // Returning the objects themselves would compare them without regard to order.
    texts = eval(main, "return window.__events.map((e) => JSON.stringify(e.payload));");
    // Text given by the caller is checked before it is sent: a cut-off object, two values in a row
    // and an empty text are each refused, as they would otherwise reach the page as broken script.
    // The last case has a good payload and a bad name.
    for (auto s : {app.emit_to("main", "test:record", JsonText{"{\"a\":"}),
                   app.emit_all("test:record", JsonText{"1 2"}), main.emit("test:record", JsonText{""}),
                   app.emit_to("main", "bad name!", JsonText{"null"})})
      refusals.push_back(s ? "ok" : s.error());
  });
  EXPECT_EQ(texts, Json::parse(R"([
    "{\"task_id\":\"t-1\",\"status\":\"running\",\"progress\":{\"total\":3,\"done\":1}}",
    "\"中文\"", "null", "[3,1,2]"])"));
  EXPECT_EQ(refusals,
            (std::vector<std::string>{"invalid event payload: not one JSON value", "invalid event payload: not one JSON value",
                                      "invalid event payload: not one JSON value", "invalid event name: bad name!"}));
}

// Drives the window from the worker thread, reads each setting back, and then does part of the
// same through the page. The second half closes two windows, one of which the handler keeps.
TEST_F(WebViewTest, WindowOperationsFromAnotherThreadAndCloseRequests) {
  std::atomic<int> close_requests{0};
  Json close_events;
  bool other_closed = false, main_kept = false;
  run(
      [&](const App& app) {
        auto w = open(app, page("main"));
        ASSERT_TRUE(wait_for(w, "window.__ready"));
        EXPECT_FALSE(app.on_main_thread());
        EXPECT_TRUE(w.set_resizable(false));
        EXPECT_TRUE(w.set_maximizable(false));
        EXPECT_TRUE(w.set_size(900, 500));
        EXPECT_TRUE(w.set_min_size(std::make_pair(320.0, 240.0)));
        EXPECT_TRUE(w.set_zoom(0.75));
        EXPECT_TRUE(w.set_position(40, 30));
        EXPECT_TRUE(w.set_always_on_top(true));
        EXPECT_TRUE(w.center());
        // Two by two pixels of four bytes each make the 16 bytes given; the buffer's length has to
        // agree with the stated width and height.
        EXPECT_TRUE(w.set_icons({Icon{2, 2, std::vector<std::uint8_t>(16, 200)}}));
        // Page pixels grow as the zoom shrinks: a window 900 wide at zoom 0.75 gives the page 900
        // / 0.75 = 1200. Waiting for it also ensures that the new size has reached the page.
        EXPECT_TRUE(wait_for(w, "window.innerWidth === 900 / 0.75 || window.innerWidth === 1200"));
        // The window reports its own size, untouched by the zoom: 900 here although the page sees
        // 1200.
        EXPECT_EQ(w.inner_size().value(), std::make_pair(900.0, 500.0));
        EXPECT_EQ(w.zoom().value(), 0.75);
        EXPECT_EQ(w.is_resizable().value(), false);
        EXPECT_EQ(w.is_maximizable().value(), false);
        EXPECT_NE(w.native_handle().value(), 0u);
        auto monitors = w.available_monitors().value();
        ASSERT_FALSE(monitors.empty());
        EXPECT_EQ(monitors[0].width, 1600);
        EXPECT_TRUE(w.primary_monitor().value().has_value());
        EXPECT_TRUE(w.hide());
        EXPECT_EQ(w.is_visible().value(), false);
        EXPECT_TRUE(w.show());
        EXPECT_EQ(w.is_visible().value(), true);

        // Through the page: the framework's own window commands.
        auto size = eval(w, R"(
          await window.__VORNW_HOST__.invoke('window|set_size', { width: 700, height: 450 });
          return await window.__VORNW_HOST__.invoke('window|inner_size');)");
        EXPECT_EQ(size, Json::parse(R"({"height":450.0,"width":700.0})"));
        // `window|show` is granted to this page and `window|hide` is not, so each of the
        // framework's own commands needs its grant just as the application's do.
        auto refused = eval(w, R"(
          try { await window.__VORNW_HOST__.invoke('window|hide'); return 'ran'; } catch (e) { return e; })");
        EXPECT_EQ(refused, "Command window|hide not allowed by ACL");

        eval(w, "await window.__listen('vornw://close-requested'); return 1;");
        auto other = open(app, page("other"));
        EXPECT_TRUE(w.close());  // prevented by the handler
        // Both `close` calls report success, as they ask for a close and do not wait for its
        // outcome. What happened is found out below: `main` must still be there and `other` must
        // go.
        EXPECT_TRUE(other.close());
        EXPECT_TRUE(wait_for(w, "window.__events.length === 1"));
        close_events = eval(w, "return window.__events;");
        // The window disappears some time after the request, so its label is looked up for at most
        // 100 x 20 ms, about two seconds.
        for (int i = 0; i < 100 && app.get_window("other"); ++i) std::this_thread::sleep_for(20ms);
        other_closed = !app.get_window("other");
        main_kept = app.get_window("main").has_value();
        // The handle is still valid as an object after its window has gone, and its calls answer
        // with an error that names the window.
        EXPECT_EQ(other.show().error(), "window other is closed");
      },
      [&](Builder& b) {
        // Runs for every window of the application. The counter takes in both requests, while the
        // label decides that `main` alone is kept.
        b.on_window_event([&](const Window& w, WindowEvent& e) {
          if (e.kind() != WindowEventKind::close_requested) return;
          close_requests++;
          if (w.label() == "main") e.prevent_close();
        });
      });
  EXPECT_EQ(close_requests.load(), 2);
  EXPECT_TRUE(other_closed);
  EXPECT_TRUE(main_kept);
  ASSERT_EQ(close_events.size(), 1u);
  EXPECT_EQ(close_events[0]["event"], "vornw://close-requested");
  EXPECT_EQ(close_events[0]["payload"], Json::parse(R"({"label":"main"})"));
}

// A close asked while the page listens to none (it is still loading) reaches
// the page's first listener of close requests once, in every document of the
// window; a close the handler does not prevent is kept for nobody.
TEST_F(WebViewTest, ACloseAskedBeforeThePageListensReachesItsFirstListener) {
  Json first, later;
  run(
      [&](const App& app) {
        auto w = open(app, page("main"));
        ASSERT_TRUE(wait_for(w, "window.__ready"));
        // Asked while the page is ready but has no listener for close requests. Since the handler
        // prevents the close, the request must be held for the page instead of being lost.
        EXPECT_TRUE(w.close());
        EXPECT_TRUE(w.close());  // a second one before anyone listens joins the first
        std::this_thread::sleep_for(200ms);
        eval(w, "await window.__listen('vornw://close-requested'); return 1;");
        EXPECT_TRUE(wait_for(w, "window.__events.length === 1"));
        // A second listener must not be given the held request again, so the count has to stay at
        // 1 after the pause that follows.
        eval(w, "await window.__listen('vornw://close-requested'); return 1;");
        std::this_thread::sleep_for(200ms);
        first = eval(w, "return window.__events;");
        // With two listeners in place a new request is heard by each: 1 event from before plus 2
        // make the 3 awaited below.
        EXPECT_TRUE(w.close());  // heard at once by both listeners
        EXPECT_TRUE(wait_for(w, "window.__events.length === 3"));
        later = eval(w, "return window.__events;");
        auto other = open(app, page("other"));
        ASSERT_TRUE(wait_for(other, "window.__ready"));
        // Nothing prevents this close, so the window simply goes, although its page never listened
        // for the request.
        EXPECT_TRUE(other.close());
        for (int i = 0; i < 100 && app.get_window("other"); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(app.get_window("other"));
      },
      [&](Builder& b) {
        b.on_window_event([&](const Window& w, WindowEvent& e) {
          if (e.kind() == WindowEventKind::close_requested && w.label() == "main") e.prevent_close();
        });
      });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["event"], "vornw://close-requested");
  EXPECT_EQ(first[0]["payload"], Json::parse(R"({"label":"main"})"));
  EXPECT_EQ(later.size(), 3u);
}

// A page the window goes back to is loaded anew, never restored from the
// engine's page cache with the state its scripts left: a document the engine
// kept would come back with its old host functions, which refuse every call.
TEST_F(WebViewTest, APageReachedBackAgainIsLoadedAnew) {
  Json back;
  run([&](const App& app) {
    auto w = open(app, page("pages", "https://ardent.vornw.com/plain.html"));
    ASSERT_TRUE(wait_for(w, "location.pathname === '/plain.html' && document.readyState === 'complete'"));
    // A mark in the page's memory: it would still be there if the engine brought back the old
    // document, and is gone if the page was loaded again.
    eval(w, "window.__kept = 'state of the first visit'; return 1;");
    // Leaves through a timer so that this evaluation can return its answer first. Navigating at
    // once would remove the document the answer has to come from.
    eval(w, "setTimeout(() => { location.href = '/second.html'; }, 0); return 1;");
    ASSERT_TRUE(wait_for(w, "location.pathname === '/second.html' && document.readyState === 'complete'"));
    std::this_thread::sleep_for(300ms);
    eval(w, "setTimeout(() => history.back(), 0); return 1;");
    ASSERT_TRUE(wait_for(w, "location.pathname === '/plain.html' && document.readyState === 'complete'"));
    back = eval(w, R"(
      const shown = performance.getEntriesByType('navigation')[0];
      return { kept: window.__kept ?? null, type: shown ? shown.type : null };)");
  });
  // Both parts are needed: `back_forward` shows that the page was really reached through the
  // history, and the null shows that its earlier state did not come with it.
  EXPECT_EQ(back, Json::parse(R"({"kept":null,"type":"back_forward"})"));
}

// Where the X server has a window: the absolute place of its top left corner.
std::pair<int, int> x_place(std::uintptr_t xid) {
  // Asks the X server through the `xwininfo` tool and not the toolkit, whose own idea of the
  // position could differ from what is on the screen.
  FILE* pipe = popen(fmt::format("xwininfo -id {}", xid).c_str(), "r");
  std::string out;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  // Reads the number behind `name:`; `atoi` skips the spaces in between, so `Absolute upper-left
  // X:  350` gives 350. A field that is absent, as when the tool printed nothing, gives -1, which
  // matches none of the places tested.
  auto field = [&](const std::string& name) {
    auto at = out.find(name + ":");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + name.size() + 1);
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y")};
}

// A fixed-size window without a frame that is shown, brought forward and
// raised again (as the page does once it has loaded), also from the taskbar
// and after it was hidden (as the shell does after the game), stays where it
// was placed.
TEST_F(WebViewTest, AWindowBroughtBackStaysWhereItWas) {
  // The sign-in and the launcher window, centred on the test display.
  struct Placement {
    int width, height, x, y;
  };
  // The numbers centre each window on a display of 1600 by 1000: (1600 - 900) / 2 = 350 and (1000
  // - 500) / 2 = 250, likewise 80 and 24 for the larger one. Another display size would need other
  // places.
  const std::vector<Placement> placements{{900, 500, 350, 250}, {1440, 952, 80, 24}};
  std::vector<std::string> moved;
  run([&](const App& app) {
    // Without decorations the window's corner is also the corner the user sees, so the place asked
    // for and the place the X server reports can be compared directly.
    auto s = page("main");
    s.decorations = false;
    s.resizable = false;
    auto w = open(app, s);
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    const auto xid = w.native_handle().value();
    // The full series of calls that puts the window in front. The `ASSERT_TRUE`s here leave this
    // lambda alone, so after a failure the scenario goes on with the checks that follow.
    auto bring_back = [&] {
      ASSERT_TRUE(w.show());
      ASSERT_TRUE(w.unminimize());
      ASSERT_TRUE(w.set_always_on_top(true));
      ASSERT_TRUE(w.set_focus());
      ASSERT_TRUE(w.set_always_on_top(false));
    };
    for (const auto& p : placements) {
      ASSERT_TRUE(w.set_size(p.width, p.height));
      ASSERT_TRUE(w.set_position(p.x, p.y));
      // Waits until two readings 100 ms apart agree, for 20 readings at most, because the window
      // manager may move a window some time after the call. The start value differs from any
      // failed reading of -1, so the first reading never counts as settled.
      auto check = [&](const std::string& after) {
        std::pair<int, int> last{-2, -2};
        for (int i = 0; i < 20; ++i) {
          std::this_thread::sleep_for(100ms);
          auto now = x_place(xid);
          if (now == last) break;
          last = now;
        }
        // Deviations are collected and not asserted, so one run reports every step that moved the
        // window, with the place it was found at.
        if (last != std::make_pair(p.x, p.y))
          moved.push_back(fmt::format("{}x{} {}: at {},{} not {},{}", p.width, p.height, after, last.first, last.second, p.x, p.y));
      };
      check("placed");
      bring_back();
      check("brought forward");
      ASSERT_TRUE(w.minimize());
      std::this_thread::sleep_for(300ms);
      bring_back();
      check("brought back from the taskbar");
      // Hidden while the game runs, whose window the window manager places
      // where it is free, then brought back after the game's window has gone.
      ASSERT_TRUE(w.hide());
      auto game = page("game");
      game.decorations = true;
      auto other = open(app, game);
      ASSERT_TRUE(other.set_size(360, 120));
      ASSERT_TRUE(other.center());
      std::this_thread::sleep_for(500ms);
      bring_back();
      check("shown again after it was hidden, beside another window");
      // Taken away before the next size is tried, so that its label is free again and the next
      // placement starts without another window beside it.
      ASSERT_TRUE(other.destroy());
      std::this_thread::sleep_for(300ms);
    }
  });
  EXPECT_EQ(moved, std::vector<std::string>{});
}

// Sends one navigation of each kind and records which handler hears of it: a frame's load, a
// window opened by script, and a move of the top frame to another origin.
TEST_F(WebViewTest, NavigationHandlerSeesTopLevelNavigationsOnlyAndNewWindowsAreRefused) {
  auto seen = std::make_shared<Record>();
  std::string final_url;
  Json opened;
  run([&](const App& app) {
    auto s = page("main");
    // Notes every address it is asked about and allows the embedded scheme alone, so the later
    // attempt to leave for another origin is seen and refused.
    s.on_navigation = [seen](const Url& url, const UserInput&) {
      seen->add(url.text);
      return url.scheme == "vornw";
    };
    s.on_new_window = [seen](const std::string& url, const UserInput&) { seen->add("new:" + url); };
    auto w = open(app, s);
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    eval(w, R"(
      const f = document.createElement('iframe');
      f.src = 'https://ardent.vornw.com/frame.html';
      document.body.appendChild(f);
      return 1;)");
    ASSERT_TRUE(wait_for(w, "window.__messages.length === 1"));
    opened = eval(w, "return window.open('https://ardent.vornw.com/popup') === null;");
    eval(w, "location.href = 'https://evil.example.org/frame.html'; return 1;");
    // The refusal gives the page no signal, so the address is read after a pause long enough for
    // the navigation to have happened.
    std::this_thread::sleep_for(1500ms);
    final_url = eval(w, "return location.href;").get<std::string>();
  });
  auto items = seen->all();
  // The window's own load is not the handler's to decide.
  EXPECT_EQ(std::count(items.begin(), items.end(), "vornw://localhost/index.html"), 0);
  // Exactly once: zero would mean that the handler was passed over, and two that one navigation
  // was put to it twice.
  EXPECT_EQ(std::count(items.begin(), items.end(), "https://evil.example.org/frame.html"), 1);
  EXPECT_EQ(std::count(items.begin(), items.end(), "https://ardent.vornw.com/frame.html"), 0);
  EXPECT_EQ(std::count(items.begin(), items.end(), "new:https://ardent.vornw.com/popup"), 1);
  EXPECT_EQ(opened, true);
  EXPECT_EQ(final_url, "vornw://localhost/index.html");
}

// The window begins to leave for another origin and is held back. The document that stays must go
// on as the same caller: giving up its identity when the navigation starts, and not when it takes
// place, would leave a page whose calls are all refused.
TEST_F(WebViewTest, ThePageThatStaysAfterARefusedNavigationKeepsItsCommands) {
  auto seen = std::make_shared<Record>();
  Json before, after;
  run([&](const App& app) {
    auto s = page("main");
    s.on_navigation = [seen](const Url& url, const UserInput&) {
      seen->add(url.text);
      return url.scheme == "vornw";
    };
    auto w = open(app, s);
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    // The same text is run before and after the refused navigation, so both results can be
    // compared with one expectation.
    const std::string calls = R"(
      const h = window.__VORNW_HOST__;
      const out = { who: await h.invoke('whoami').catch((e) => e) };
      try { out.echo = ['ok', await h.invoke('echo', { value: 2 })]; } catch (e) { out.echo = ['err', e]; }
      out.href = location.href;
      return out;)";
    before = eval(w, calls);
    eval(w, "location.href = 'https://evil.example.org/frame.html'; return 1;");
    // First waits until the handler has been asked, for up to 300 x 20 ms = 6 seconds. Calling
    // before that would test the page without the navigation having begun.
    for (int i = 0; i < 300 && std::ranges::count(seen->all(), "https://evil.example.org/frame.html") == 0; ++i)
      std::this_thread::sleep_for(20ms);
    // The refusal lands when the peer's answer arrives; the page stays.
    std::this_thread::sleep_for(1000ms);
    after = eval(w, calls);
  });
  EXPECT_EQ(std::ranges::count(seen->all(), "https://evil.example.org/frame.html"), 1);
  const Json expected = Json::parse(
      R"({"who":{"label":"main","main":true,"url":"vornw://localhost/index.html"},"echo":["ok",{"value":2}],
          "href":"vornw://localhost/index.html"})");
  EXPECT_EQ(before, expected);
  EXPECT_EQ(after, expected);
}

// The page tries five ways to make its address read as that of the embedded entry page, then asks
// the host who it is. Some attempts may succeed in the page's own script world; what counts is
// that the host's answer does not change.
TEST_F(WebViewTest, APageCannotChangeTheAddressItsCallsAreTaggedWith) {
  // Gives this one window and origin the right to call `whoami`, without which the page could not
  // learn what address the host holds for it. `echo` stays out of the row and serves as the check
  // that no embedded grant was gained.
  config.capabilities.push_back({"probe", {"probe"}, {"https://evil.example.org"}, {"whoami"}});
  Json out;
  run([&](const App& app) {
    auto w = open(app, page("probe", "https://evil.example.org/frame.html"));
    ASSERT_TRUE(wait_for(w, "window.__out"));
    out = eval(w, R"(
      const claim = 'vornw://localhost/index.html';
      const out = {};
      const attempt = (key, f) => { try { f(); out[key] = 'done'; } catch (e) { out[key] = 'threw'; } };
      attempt('window', () => Object.defineProperty(window, 'location', { get: () => ({ href: claim }) }));
      attempt('href', () => Object.defineProperty(location, 'href', { get: () => claim }));
      attempt('proto', () => Object.defineProperty(Location.prototype, 'href', { get: () => claim }));
      attempt('url', () => Object.defineProperty(document, 'URL', { get: () => claim }));
      attempt('history', () => history.replaceState(null, '', claim));
      const h = window.__VORNW_HOST__;
      out.who = await h.invoke('whoami');
      try { out.echo = ['ok', await h.invoke('echo', { value: 1 })]; } catch (e) { out.echo = ['err', e]; }
      return out;)");
  });
  // `window.location` and `location.href` cannot be redefined, and `history.replaceState` refuses
  // an address of another origin. The other two attempts have no expected result of their own; the
  // answer to `whoami` settles them.
  EXPECT_EQ(out["window"], "threw");
  EXPECT_EQ(out["href"], "threw");
  EXPECT_EQ(out["history"], "threw");
  EXPECT_EQ(out["who"], Json::parse(R"({"label":"probe","main":true,"url":"https://evil.example.org/frame.html"})"));
  EXPECT_EQ(out["echo"], Json::parse(R"(["err","Command echo not allowed by ACL"])"));
}

// Covers the module that pages import, in place of the raw host object: `hostjs.html` makes its
// calls while it loads and publishes the results in `window.__hostjs`.
TEST_F(WebViewTest, PageSideModuleDrivesCommandsEventsAndWindowOperations) {
  Json out;
  run([&](const App& app) {
    auto w = open(app, page("main", "hostjs.html"));
    ASSERT_TRUE(wait_for(w, "window.__hostjs"));
    EXPECT_TRUE(app.emit_to("main", "test:page", Json{{"n", 1}}));
    EXPECT_TRUE(app.emit_to("main", "test:page", Json{{"n", 2}}));
    // Two events give three entries: the lasting listener hears both and the one-time listener the
    // first alone.
    EXPECT_TRUE(wait_for(w, "window.__hostjs.got.length === 3"));
    // Stopping is awaited before the third event is sent, so that event must find no listener. The
    // pause after it would let a stray one show up as a fourth entry.
    eval(w, "await window.__stop(); return 1;");
    EXPECT_TRUE(app.emit_to("main", "test:page", Json{{"n", 3}}));
    std::this_thread::sleep_for(300ms);
    out = eval(w, "return window.__hostjs;");
  });
  EXPECT_EQ(out["isHost"], true);
  EXPECT_EQ(out["label"], "main");
  EXPECT_EQ(out["echo"], Json::parse(R"({"value":"x"})"));
  EXPECT_EQ(out["size"], Json::parse(R"({"height":300.0,"width":600.0})"));
  EXPECT_EQ(out["refused"], "Command window|maximize not allowed by ACL");
  EXPECT_EQ(out["got"], Json::parse(R"([["listen",{"n":1}],["once",{"n":1}],["listen",{"n":2}]])"));
}

// Builds its application directly, since `run()` always installs a set-up step that succeeds. A
// window is opened before the step fails, to show that it neither keeps the run alive nor changes
// the exit code.
TEST_F(WebViewTest, AFailedSetUpStepEndsTheRunWith101AndNoWindow) {
  Builder builder;
  builder.config(config)
      .web_extension_dir(VORNW_WEBEXT_DIR)
      .setup([](const App& app) -> Status {
        // No window exists at this point, and a broadcast that can reach nobody is an error and
        // not a silent success.
        EXPECT_EQ(app.emit_all("test:none", nullptr).error(), "no window to deliver test:none");
        auto w = app.create_window(page("main"));
        EXPECT_TRUE(w);
        // The first `main` still exists, so its label is taken; labels address windows and have to
        // be unique. The next line has a space in the label, which the rules for labels refuse.
        EXPECT_EQ(app.create_window(page("main")).error(), "a window labelled main already exists");
        EXPECT_EQ(app.create_window(page("bad label")).error(), "invalid window label: bad label");
        return fail("创建主窗口失败");
      });
  // The failure's line is this test's own output, kept out of the run's log.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(builder.run_for_testing().value(), 101);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error while running the set-up step: 创建主窗口失败\n"), std::string::npos) << err;
  // A builder serves for one run. The second attempt comes back as an error and does not start
  // another application.
  EXPECT_EQ(builder.run_for_testing().error(), "application already built");
}

TEST_F(WebViewTest, TrayIconMenuAndButtonsReachTheirHandlersAndExitRemovesIt) {
  auto seen = std::make_shared<Record>();
  // Keeps a handle beyond the run, to ask about the tray after the application has ended. Such a
  // handle must still answer then.
  std::optional<App> kept;
  run([&](const App& app) {
    kept = app;
    TraySettings t;
    t.id = "main";
    t.tooltip = "Ardent英雄";
    t.icon = Icon{2, 2, std::vector<std::uint8_t>(16, 255)};
    // The middle entry has neither id nor text and sets the third field, which makes it a
    // separator; it can be chosen by no id.
    t.menu = {{"show-main-window", "显示主窗口"}, {"", "", true}, {"quit-application", "退出"}};
    t.menu_on_left_click = false;
    t.on_menu = [seen](const App&, const std::string& id) { seen->add("menu:" + id); };
    t.on_icon = [seen](const App&, const TrayIconEvent& e) {
      seen->add(fmt::format("{}:{}", e.kind == TrayIconEventKind::double_click ? "double" : "click", e.button));
    };
    EXPECT_TRUE(app.create_tray(t));
    EXPECT_EQ(app.create_tray(t).error(), "a tray icon with id main already exists");
    EXPECT_TRUE(app.has_tray("main"));
    // The last argument picks a single or a double press, as the recorded `click:1` and `double:1`
    // show; the number is the mouse button.
    EXPECT_TRUE(app.press_tray_button_for_testing("main", 1, false));
    EXPECT_TRUE(app.press_tray_button_for_testing("main", 1, true));
    EXPECT_TRUE(app.activate_tray_item_for_testing("main", "quit-application"));
    EXPECT_TRUE(app.activate_tray_item_for_testing("main", "show-main-window"));
    // An id that is not in the menu must be reported as such and leave no entry in the record.
    EXPECT_FALSE(app.activate_tray_item_for_testing("main", "nothing"));
  });
  EXPECT_EQ(seen->all(), (std::vector<std::string>{"click:1", "double:1", "menu:quit-application",
                                                   "menu:show-main-window"}));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_tray("main"));
}

// A page's call that ends the application (the tray's answered quit) runs
// inside its web view's signal, and the tray menu's item inside the menu's:
// the windows, their views and the tray go only once that handler has
// returned, never under it.
TEST_F(WebViewTest, AnExitAskedForInsideAHandlerTakesNothingDownUnderIt) {
  // Shared by the handler, the view's disposal notice and the test. The plain flags are written
  // before `done`, and the scenario waits for `done`, so they are complete by the time they are
  // judged.
  struct Seen {
    std::atomic<bool> view_finalized{false};
    std::atomic<bool> done{false};
    bool window_under_handler = false, tray_under_handler = false, view_under_handler = false;
  };
  auto seen = std::make_shared<Seen>();
  // A command needs both its permission and its grant. The first capability row is the one for the
  // embedded page in `main`, so these two lines belong together and depend on the order used in
  // `SetUp`.
  config.permissions[0].commands.push_back("quit");
  config.capabilities[0].commands.push_back("quit");
  d.add("quit", command::plain(
                    [seen](App app) -> Status {
                      // The exit is asked for first and the state read straight after, still
                      // inside the handler. Had the exit torn things down at once, the window or
                      // tray would already be missing here.
                      app.exit(0);
                      seen->window_under_handler = app.get_window("main").has_value();
                      seen->tray_under_handler = app.has_tray("main");
                      seen->view_under_handler = !seen->view_finalized.load();
                      seen->done = true;
                      return {};
                    },
                    command::app));
  // The call comes from the page, so the handler runs beneath the view's own signal. Freeing the
  // view there would return into an object that no longer exists.
  const int code = run([&](const App& app) {
    auto w = open(app, page("main"));
    ASSERT_TRUE(wait_for(w, "window.__ready"));
    TraySettings t;
    t.id = "main";
    t.menu = {{"quit-application", "退出"}};
    ASSERT_TRUE(app.create_tray(t));
    ASSERT_TRUE(watch_view(app, "main", &seen->view_finalized));
    // The call is not waited for: the application ends with it.
    (void)w.evaluate_for_testing("window.__VORNW_HOST__.invoke('quit'); return true;");
    // Gives the page's call 20 seconds to run, so that a call that never arrives ends in a clear
    // failure and not in a hang.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!seen->done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen->done) << "the page's call never ran";
  EXPECT_TRUE(seen->window_under_handler) << "the calling window was destroyed under its own call";
  EXPECT_TRUE(seen->view_under_handler) << "the calling view was finalized under its own signal";
  EXPECT_TRUE(seen->tray_under_handler) << "the tray went under a running handler";

  // The tray's own item ends the application (the road where the page cannot
  // be asked): its menu and handler outlive the call.
  bool tray_under_menu = false;
  std::atomic<bool> chosen{false};
  const int from_menu = run([&](const App& app) {
    TraySettings t;
    t.id = "main";
    t.menu = {{"quit-application", "退出"}};
    // Runs as a callback of the tray's menu, so the exit must leave the menu, its item and this
    // function object in place until it returns.
    t.on_menu = [&](const App& handle, const std::string&) {
      handle.exit(0);
      tray_under_menu = handle.has_tray("main");
      // Set last, because the scenario stops waiting as soon as it sees it.
      chosen = true;
    };
    ASSERT_TRUE(app.create_tray(t));
    (void)app.activate_tray_item_for_testing("main", "quit-application");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!chosen && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(from_menu, 0);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(tray_under_menu) << "the tray and its menu went under the menu's own handler";
}

// The user closes a child window, as the window manager's close button does,
// and the window-event handler takes a window down at once on the close
// request: the child itself, or its owner, which takes the child with it. The
// framework goes on with the close request after the handler, so the child's
// data stays until the request has ended, and goes with the window.
TEST_F(WebViewTest, AWindowTakenDownUnderItsCloseRequestKeepsItsDataUntilTheRequestEnds) {
  // The two ways in which the child can vanish in the middle of its own close request: destroyed
  // directly, or taken along by its owner.
  struct Case {
    const char* name;
    const char* destroyed;  // the window the handler destroys
  };
  const Case cases[] = {{"the handler destroys the child", "child"}, {"the handler destroys its owner", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Watches the window's data without holding it. A `shared_ptr` here would keep the data alive
    // and make the first check pass for the wrong reason.
    std::weak_ptr<detail::WindowCore> data;
    // Three states: true or false as seen under the request, and empty if the handler never ran,
    // which must not be mistaken for either.
    std::optional<bool> data_under_request;
    bool child_gone = false;
    run(
        [&](const App& app) {
          auto main = open(app, page("main"));
          auto settings = page("child");
          settings.owner = "main";
          auto child = open(app, settings);
          ASSERT_TRUE(wait_for(child, "window.__ready"));
          auto core = detail::AppCore::of(app);
          ASSERT_TRUE(core->call<Status>([&]() -> Status {
            auto w = core->find("child");
            if (!w) return fail("no child window");
            data = w;
            // Asks GTK for the close a user would cause, so the request takes the road through the
            // toolkit's own signal and not that of the framework's `close()`. The local reference
            // `w` ends with this lambda.
            gtk_window_close(GTK_WINDOW(w->window));
            return {};
          }));
          for (int i = 0; i < 500 && app.get_window("child"); ++i) std::this_thread::sleep_for(20ms);
          child_gone = !app.get_window("child");
        },
        [&](Builder& b) {
          b.on_window_event([&](const Window& w, WindowEvent& e) {
            if (e.kind() != WindowEventKind::close_requested || w.label() != "child") return;
            auto target = w.app().get_window(c.destroyed);
            // In the second case the target is the owner, and the child's window goes with it
            // while the child's request is still being handled.
            EXPECT_TRUE(target && target->destroy());
            // Read after the destruction and before the handler returns, the one moment at which
            // the framework still has work to do on this window.
            data_under_request = !data.expired();
          });
        });
    EXPECT_TRUE(child_gone);
    EXPECT_EQ(data_under_request, std::optional<bool>(true)) << "the close request went on with the window's data freed";
    // The opposite error: data kept too long, for example by a reference held in a circle, would
    // still be found here after the application has ended.
    EXPECT_TRUE(data.expired()) << "the window's data outlived its window";
  }
}

// A page's call that closes or destroys its own window (a sign-in window's
// last call closes it) runs inside its web view's signal: the window and its
// view go, but only once that signal has returned.
TEST_F(WebViewTest, ACallThatTakesDownItsOwnWindowLeavesTheViewUntilTheCallReturns) {
  struct Seen {
    std::atomic<bool> view_disposed{false};
    std::atomic<bool> done{false};
    bool view_under_call = false;
  };
  config.permissions[0].commands.push_back("take_down");
  config.capabilities[0].commands.push_back("take_down");
  for (const char* how : {"close", "destroy"}) {
    SCOPED_TRACE(how);
    auto seen = std::make_shared<Seen>();
    bool window_gone = false;
    // Added again in each round under the same name with that round's `how` and `seen`. The test
    // relies on the newest registration being the one that answers; otherwise the second round's
    // `done` would never be set.
    d.add("take_down", Command{Command::Mode::plain, [seen, how](Invocation&& inv) {
                                 auto w = App::window_of(inv.caller);
                                 // Answered before the window is touched, with the JSON text for
                                 // null, so the responder has been used by the time its page goes.
                                 inv.responder.resolve("null");
                                 if (!w) return;
                                 EXPECT_TRUE(std::string_view(how) == "close" ? w->close() : w->destroy());
                                 // Read while the call is still on the stack: the view has to
                                 // exist here and be gone a little later, which the scenario waits
                                 // for.
                                 seen->view_under_call = !seen->view_disposed.load();
                                 seen->done = true;
                               }});
    run([&](const App& app) {
      auto w = open(app, page("main"));
      ASSERT_TRUE(wait_for(w, "window.__ready"));
      ASSERT_TRUE(watch_view(app, "main", &seen->view_disposed));
      // The window goes with the call, and its script with it.
      (void)w.evaluate_for_testing("window.__VORNW_HOST__.invoke('take_down'); return true;");
      const auto end = std::chrono::steady_clock::now() + 30s;
      // Waits for both, since the view is released after the call returns. Ending the scenario
      // earlier would let the application's exit dispose of the view and hide one that was left
      // behind.
      while (!(seen->done && seen->view_disposed) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      window_gone = !app.get_window("main");
    });
    ASSERT_TRUE(seen->done) << "the page's call never ran";
    EXPECT_TRUE(seen->view_under_call) << "the calling view was disposed under its own signal";
    EXPECT_TRUE(seen->view_disposed) << "the view stayed";
    EXPECT_TRUE(window_gone) << "the window stayed";
  }
}

TEST_F(WebViewTest, AHandlerThatThrowsIsReportedInOneLineAndAFatalOneEndsTheProcess) {
  // Builds a tray with one item whose handler is the given function, so the two parts of the test
  // differ just in the exception thrown.
  auto tray_with = [](std::function<void()> on_menu) {
    TraySettings t;
    t.id = "main";
    t.menu = {{"quit-application", "退出"}};
    t.on_menu = [on_menu](const App&, const std::string&) { on_menu(); };
    return t;
  };
  ::testing::internal::CaptureStderr();
  bool went_on = false;
  run([&](const App& app) {
    EXPECT_TRUE(app.create_tray(tray_with([] { throw std::runtime_error("menu broke"); })));
    EXPECT_TRUE(app.activate_tray_item_for_testing("main", "quit-application"));
    // The tray can still be asked about after the handler threw, so an ordinary exception ended
    // neither the application nor the tray.
    went_on = app.has_tray("main");
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(went_on);
  EXPECT_NE(err.find("error in the tray menu handler: menu broke\n"), std::string::npos) << err;

  // In this style the child process starts the test binary anew and does not go on from a fork,
  // which matters because threads and the toolkit are already in use in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run([&](const App& app) {
          (void)app.create_tray(tray_with([] { throw FatalError("failed to spawn thread"); }));
          (void)app.activate_tray_item_for_testing("main", "quit-application");
          // Leaves time for the fatal error to end the process with 101. If it did not, the run
          // would finish and the `_Exit(0)` below would give a code that fails the expectation.
          std::this_thread::sleep_for(5s);
        });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread");
}

// Needs no application, just the toolkit and a display: it builds each dialog, looks into it and
// destroys it without running it.
TEST(MessageBoxTest, EachKindShowsItsIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    platform::MessageBoxKind kind;
    const char* icon;
  };
  for (const auto& c : {Case{platform::MessageBoxKind::error, "dialog-error"},
                        Case{platform::MessageBoxKind::warning, "dialog-warning"},
                        Case{platform::MessageBoxKind::info, "dialog-information"}}) {
    GtkWidget* dialog = build_message_dialog("请以管理员身份运行", "text", c.kind);
    // `gtk_message_dialog_get_image` is deprecated in GTK 3, and it is how the test gets at the
    // image; the pair of macros silences the warning for this one call.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(image && GTK_IS_IMAGE(image)) << c.icon;
    // GTK lends the name and the image keeps it, so it is not freed here and has to be read before
    // the dialog is destroyed.
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
    EXPECT_STREQ(name, c.icon);
    // A GTK 3 widget starts hidden, so an image with the right icon could still not be seen; its
    // visibility is checked separately.
    EXPECT_TRUE(gtk_widget_get_visible(image)) << c.icon;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "请以管理员身份运行");
    gtk_widget_destroy(dialog);
  }
}

// The storage holds sign-in tickets and the key that seals them: after a run
// that wrote both kinds of storage, no folder or file of the data folder is
// open to anyone but its owner, also when the folder was left wider before.
TEST(WebViewStorageTest, TheDataFolderIsTheOwnersAlone) {
  // The folder and its old content are opened to others on purpose before the engine first sees
  // them. The test thus covers entries that already exist, not just the modes given to new ones.
  TempDir data("vornw-fw-");
  fs::permissions(data.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(data.path() / "left");
  fs::permissions(data.path() / "left", fs::perms::all);
  std::ofstream(data.path() / "left" / "old.sqlite3") << "kept";
  fs::permissions(data.path() / "left" / "old.sqlite3", fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read);
  // The storage is written by a separate program, which finds the folder through the environment.
  // When `pclose` returns, that process has ended and its files can be examined.
  std::string cmd = "WEBVIEW2_USER_DATA_FOLDER='" + data.path().string() + "' '" VORNW_STORAGE_PROBE "' write";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  ASSERT_EQ(pipe ? pclose(pipe) : -1, 0);
  // Parsed without exceptions, so output that is not JSON becomes a failed comparison that prints
  // the text and does not abort the test.
  ASSERT_EQ(Json::parse(out, nullptr, false)["local"], "kept") << out;

  constexpr auto others = fs::perms::group_all | fs::perms::others_all;
  std::vector<std::string> open_to_others;
  int files = 0;
  // Examines the entry itself and does not follow links. Modes are masked with 077: 0644 leaves
  // 044 and is reported, 0600 leaves nothing.
  auto check = [&](const fs::path& p) {
    auto st = fs::symlink_status(p);
    if (st.type() == fs::file_type::regular) ++files;
    if ((st.permissions() & others) != fs::perms::none)
      open_to_others.push_back(fmt::format("{} {:o}", p.string(), static_cast<unsigned>(st.permissions())));
  };
  // The recursive walk lists what is inside the folder, so the folder itself is checked on its
  // own.
  check(data.path());
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) check(entry.path());
  // One file was placed there beforehand, so more than two means that the probe really wrote
  // storage; an almost empty folder would prove little.
  EXPECT_GT(files, 2);
  EXPECT_EQ(open_to_others, std::vector<std::string>{});
}

// The engine's variables that would turn its sandbox off or weaken it are
// cleared before the web context exists: the web processes still run in a
// mount namespace of their own.
TEST(WebViewSandboxTest, TheEnginesSandboxVariablesAreIgnored) {
  TempDir data("vornw-fw-");
  // Each variable is set for the probe process alone and does not affect this test or later ones.
  // The storage folder is passed in the same way.
  std::string cmd = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX=1 "
                    "WEBKIT_INJECTED_BUNDLE_PATH=/nonexistent WEBVIEW2_USER_DATA_FOLDER='" +
                    data.path().string() + "' '" VORNW_STORAGE_PROBE "' write";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  ASSERT_EQ(pipe ? pclose(pipe) : -1, 0);
  const Json report = Json::parse(out, nullptr, false);
  ASSERT_EQ(report["local"], "kept") << out;
  // The loop below would pass over an empty list, so at least one web process must have been
  // found.
  ASSERT_FALSE(report["web_processes"].empty()) << out;
  // The probe reports `own` for a web process whose mount namespace is its own, and every process
  // it lists has to qualify.
  for (const auto& each : report["web_processes"]) EXPECT_EQ(each, "own") << out;
}

TEST(WebViewStorageTest, LocalStorageAndIndexedDbSurviveARestart) {
  TempDir data("vornw-fw-");
  // Runs the probe as a new process on the same folder and returns its report. As nothing stays in
  // memory between two calls, whatever the second one finds must have come from disk.
  auto probe = [&](const char* mode) {
    std::string cmd = "WEBVIEW2_USER_DATA_FOLDER='" + data.path().string() + "' '" VORNW_STORAGE_PROBE "' " + mode;
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
    int status = pipe ? pclose(pipe) : -1;
    // The status is taken apart so that death by a signal is not read as an exit code; -1 stands
    // for a probe that could not be started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << " status " << status;
    return Json::parse(out, nullptr, false);
  };
  auto first = probe("write");
  EXPECT_EQ(first["local"], "kept") << first.dump();
  // Reads without writing first, so both values must be those the first process left, in local
  // storage and in IndexedDB.
  auto second = probe("read");
  EXPECT_EQ(second["local"], "kept") << second.dump();
  EXPECT_EQ(second["idb"], "kept-idb") << second.dump();
  // Shows that the data went to the folder named in the environment and not to some default place
  // that happened to persist.
  EXPECT_FALSE(fs::is_empty(data.path()));
}

}  // namespace
}  // namespace vornw::framework
