#pragma once
// Script helpers for the web-view tests that drive a window's page from a
// worker thread: a wait for a condition of the page, and an evaluation whose
// failure comes back as a text value.
#include <chrono>
#include <string>
#include <thread>

#include "framework/window.h"

namespace vornw::framework::testing {

// Checks `condition` (a JavaScript expression) every 30 ms, up to 30 s: a
// first page on a loaded machine can take many seconds.
inline bool wait_for(const Window& w, const std::string& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    auto v = w.evaluate_for_testing("return !!(" + condition + ");");
    if (v && *v == Json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

// The value of the function body `body`, or "error: …".
inline Json eval(const Window& w, const std::string& body) {
  auto v = w.evaluate_for_testing(body);
  return v ? *v : Json("error: " + v.error());
}

}  // namespace vornw::framework::testing
