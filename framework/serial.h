#pragma once
// One worker thread for commands that must run one at a time, in the order
// they arrived, without holding up the main thread.
//
//   auto worker = std::make_shared<SerialWorker>();
//   d.add("telemetry_track",
//         command::serial(worker, body, command::app, command::required<Request>("request")));
//
// The arguments are taken on the thread that delivers the call (the main
// thread), so a bad argument is rejected before anything is queued; the body
// runs on the worker and its reply leaves from there.
#include <chrono>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "framework/dispatch.h"

namespace vornw::framework {

class SerialWorker {
 public:
  // One detached worker thread (a task pool of one), never joined, like the
  // application's other workers.
  SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues a job; jobs run one after the other in the order they were queued.
  // An exception leaving a job is dropped.
  void post(std::function<void()> job);

  // Waits until every job queued so far has ended; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

namespace command {

// Takes the arguments in the calling thread, then runs the body and answers on
// `worker`. A body that throws rejects with "Command {} failed: {}".
template <class F, class... Specs>
Command serial(std::shared_ptr<SerialWorker> worker, F body, Specs... specs) {
  auto keys = argument_keys(specs...);
  auto shared = std::make_shared<std::pair<F, std::tuple<Specs...>>>(std::move(body), std::make_tuple(std::move(specs)...));
  return {Command::Mode::plain,
          [shared, worker](Invocation&& inv) {
            auto args = take_for_later(shared->second, inv);
            if (!args) return;
            worker->post([shared, args, name = inv.name, responder = inv.responder] {
              try {
                apply_and_answer(shared->first, std::move(*args), responder);
              } catch (...) {
                responder.reject(body_failure(name, exception_text(std::current_exception())));
              }
            });
          },
          std::move(keys)};
}

}  // namespace command
}  // namespace vornw::framework
