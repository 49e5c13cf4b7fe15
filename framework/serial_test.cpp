/*
 * Drives commands made with command::serial through a Dispatcher and reads their answers as
 * futures. The fixture's call() pairs an invocation with a future for the answer's text and the
 * thread it came from. Two tests park the worker on a promise, so its busy state does not depend
 * on timing.
 */
#include "framework/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vornw::framework {
namespace {

using namespace std::chrono_literals;

struct SerialAnswer {
  bool ok = false;
  std::string text;
  std::thread::id thread;
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override { app = *Builder().build_headless_for_testing(); }

  std::pair<Invocation, std::future<SerialAnswer>> call(std::string name, Json payload) {
    // Shared because the sink is a std::function, which must be copyable, while a promise can only
    // be moved.
    auto promise = std::make_shared<std::promise<SerialAnswer>>();
    auto future = promise->get_future();
    Responder responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text), std::this_thread::get_id()}); },
                        "Command was dropped");
    return {Invocation{std::move(name), Payload{std::move(payload)},
                       app.caller_for_testing("main", "vornw://localhost/index.html", false), std::move(responder)},
            std::move(future)};
  }

  App app;
};

TEST_F(SerialTest, ArgumentsAreTakenByTheCallerAndBodiesRunOneAtATimeInArrivalOrder) {
  auto worker = std::make_shared<SerialWorker>();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  Dispatcher d;
  d.add("work", command::serial(
                    worker,
                    [&](const App&, std::int32_t n) -> Result<Json> {
                      // fetch_add returns the earlier count, so a value above 0 means another body
                      // is inside right now.
                      if (running.fetch_add(1) > 0) overlap.fetch_add(1);
                      if (n == 0) gate_future.wait();  // the first call holds the worker
                      std::this_thread::sleep_for(2ms);
                      {
                        std::lock_guard lock(mutex);
                        order.push_back(n);
                      }
                      running.fetch_sub(1);
                      // A returned failure rejects with its own text; a thrown exception gets the
                      // "Command ... failed" prefix, as the next test shows.
                      if (n == 3) return fail("three refused");
                      return Json(n * 10);
                    },
                    command::app, command::required<std::int32_t>("n")));
  d.add("quick", command::plain([] { return Json("quick"); }));

  std::vector<std::future<SerialAnswer>> answers;
  for (int n = 0; n < 5; ++n) {
    auto [inv, future] = call("work", Json{{"n", n}});
    // invoke returns once the job is queued, so the later calls pile up behind n = 0.
    ASSERT_TRUE(d.invoke(std::move(inv)));
    answers.push_back(std::move(future));
  }
  // A bad argument is refused at once, in the caller, while the worker is held.
  auto [bad, bad_answer] = call("work", Json{{"n", "x"}});
  ASSERT_TRUE(d.invoke(std::move(bad)));
  // A zero wait is enough: the arguments are taken inside invoke, so the rejection is there when
  // it returns.
  ASSERT_EQ(bad_answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(bad_answer.get().text, R"("invalid args `n` for command `work`: invalid type: string \"x\", expected i32")");
  // A plain command is answered while the worker is busy.
  auto [quick, quick_answer] = call("quick", Json::object());
  ASSERT_TRUE(d.invoke(std::move(quick)));
  ASSERT_EQ(quick_answer.wait_for(0s), std::future_status::ready);
  // Confirms that the gate still holds the first call, so both answers above came while the worker
  // was busy.
  EXPECT_EQ(answers[0].wait_for(50ms), std::future_status::timeout);

  gate.set_value();
  std::vector<SerialAnswer> got;
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    got.push_back(f.get());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(got[1].text, "10");
  EXPECT_FALSE(got[3].ok);
  EXPECT_EQ(got[3].text, R"("three refused")");
  for (const auto& a : got) {
    EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_EQ(a.thread, got[0].thread);
  }
  // An answer leaves before its job has ended, so the count of unfinished jobs may reach zero
  // slightly later.
  EXPECT_TRUE(worker->wait_idle(1s));
}

TEST_F(SerialTest, AThrowingBodyRejectsAndTheWorkerGoesOn) {
  auto worker = std::make_shared<SerialWorker>();
  Dispatcher d;
  d.add("boom", command::serial(worker, []() -> Status { throw std::runtime_error("bad state"); }));
  d.add("fine", command::serial(worker, [] {}));
  auto [a, first] = call("boom", Json::object());
  auto [b, second] = call("fine", Json::object());
  d.invoke(std::move(a));
  // Queued behind the throwing call on the same worker, so its answer proves that the thread
  // outlived the exception.
  d.invoke(std::move(b));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().text, R"("Command boom failed: bad state")");
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().text, "null");
}

TEST_F(SerialTest, WaitIdleIsBounded) {
  SerialWorker worker;
  std::promise<void> release;
  auto held = release.get_future().share();
  // The worker thread is detached, so the job holds its own copy of the shared future, not a
  // reference into this test's stack.
  worker.post([held] { held.wait(); });
  EXPECT_FALSE(worker.wait_idle(30ms));
  release.set_value();
  EXPECT_TRUE(worker.wait_idle(5s));
}

}  // namespace
}  // namespace vornw::framework
