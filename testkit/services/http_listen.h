#pragma once
// Starts a bound httplib server's accept loop on a thread of its own.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vornw::testkit {

// Runs `server`'s accept loop (after bind_to_port or bind_to_any_port) on a
// new thread and returns that thread once the loop runs, or once it has
// ended. httplib's stop() does nothing until the loop runs, so a stop that
// came first would leave the loop running and the thread's join waiting for
// ever.
inline std::thread listen_in_background(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace vornw::testkit
