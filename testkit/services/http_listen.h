#pragma once
// Starts a bound httplib server's accept loop on a thread of its own.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vornw::testkit {

// Makes `server` send each reply as soon as it is written; call it before the
// bind. httplib writes a reply's head and body apart and leaves Nagle's
// algorithm on, so the body waited for the client's delayed ACK: about 40 ms
// a request on loopback, which every test and benchmark against a double
// paid. The listener's TCP_NODELAY passes to every connection it accepts.
inline void reply_without_delay(httplib::Server& server) { server.set_tcp_nodelay(true); }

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
