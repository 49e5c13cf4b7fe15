// PCPebbleSDK.dll played on Linux: an ELF shared object with the partner
// SDK's four entry points, declared here on their own.
//
// Environment:
//   VORNW_PEBBLE_SCENARIO  a JSON file read at each call; without it
//                          InitPebbleSDK returns 1 and nothing else happens
//   VORNW_PEBBLE_JOURNAL   a file that gets one JSON line per call and callback
//
// Scenario:
//   init          {"<app key>": code, ...}: what InitPebbleSDK returns per key
//   init_default  the result for other keys (default 1)
//   logins        one entry per DoPebbleLogin call (the last one repeats):
//                 text      the login text; "null": true passes a null pointer,
//                 text_hex  the text's bytes in hex (bad UTF-8 and the like)
//                 when      "inside" (during the call), "thread" (later, from a
//                           thread of its own), "twice" (inside, then once more
//                           from a thread) or "never"
//                 delay_ms  the thread's wait (default 50)
//   pay           code, when ("inside", "thread", "never"), delay_ms as above;
//                 dialog_after_ms: a pay dialog window (X11) opens after this
//                 long and stays dialog_ms (default 3000), dialog_size [w, h]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

using LoginCallback = void (*)(const char*);
using PayCallback = void (*)(std::int32_t);

struct PayInfo {
  const char16_t* goods;
  std::int32_t money;
  const char16_t* server;
  const char16_t* mark;
};

std::mutex g_journal_mutex;
std::atomic<int> g_login_calls{0};

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

json scenario() {
  const char* path = std::getenv("VORNW_PEBBLE_SCENARIO");
  if (path == nullptr || *path == '\0') return nullptr;
  std::ifstream in(path);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

void journal(json entry) {
  const char* path = std::getenv("VORNW_PEBBLE_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  entry["thread"] = thread_id();
  entry["process_thread"] = static_cast<long>(::getpid());
  std::lock_guard lock(g_journal_mutex);
  std::ofstream out(path, std::ios::app);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// UTF-16 (NUL-terminated) to UTF-8, with its length in units.
[[maybe_unused]] std::string from_utf16(const char16_t* text, std::size_t& units) {
  std::string out;
  units = 0;
  if (text == nullptr) return out;
  for (const char16_t* p = text; *p != 0; ++p, ++units) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
      ++units;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The last unit before the NUL, to see a cut surrogate pair.
[[maybe_unused]] int last_unit(const char16_t* text) {
  if (text == nullptr || *text == 0) return 0;
  const char16_t* p = text;
  while (p[1] != 0) ++p;
  return *p;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void later(int delay_ms, std::function<void()> job) {
  std::thread([delay_ms, job = std::move(job)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    job();
  }).detach();
}

// A top-level window of this process, as the partner's pay dialog would be.
[[maybe_unused]] void show_dialog(int after_ms, int stay_ms, int width, int height) {
  later(after_ms, [=] {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Window root = DefaultRootWindow(display);
    const Window window = XCreateSimpleWindow(display, root, 5, 5, width, height, 0, 0, 0xFFFFFF);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display, window, "Pebble Pay");
    // No frame, so that the client's corner is the window's corner.
    const long hints[5] = {2, 0, 0, 0, 0};
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, window, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
    XMapWindow(display, window);
    XSync(display, False);
    journal({{"function", "dialog_shown"}, {"window", window}});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stay_ms);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t InitPebbleSDK(const char* app_key) {
  const std::string key = app_key != nullptr ? app_key : "";
  const json s = scenario();
  std::int32_t code = 1;
  if (s.is_object()) {
    code = s.value("init_default", 1);
    if (s.contains("init") && s["init"].contains(key)) code = s["init"][key].get<std::int32_t>();
  }
  journal({{"function", "InitPebbleSDK"}, {"app_key", key}, {"result", code}});
  return code;
}

__attribute__((visibility("default"))) void DoPebbleLogin(LoginCallback callback) {
  const int call = g_login_calls++;
  journal({{"function", "DoPebbleLogin"}, {"call", call}});
  const json s = scenario();
  if (!s.is_object() || !s.contains("logins") || !s["logins"].is_array() || s["logins"].empty()) return;
  const json& logins = s["logins"];
  const json plan = logins[std::min<std::size_t>(static_cast<std::size_t>(call), logins.size() - 1)];
  const bool null_text = plan.value("null", false);
  std::string text = plan.contains("text_hex") ? from_hex(plan["text_hex"].get<std::string>()) : plan.value("text", "");
  const std::string when = plan.value("when", "inside");
  const int delay = plan.value("delay_ms", 50);
  auto deliver = [callback, null_text, text] {
    journal({{"function", "login_callback"}});
    callback(null_text ? nullptr : text.c_str());
  };
  if (when == "inside" || when == "twice") deliver();
  if (when == "thread" || when == "twice") later(delay, deliver);
}

__attribute__((visibility("default"))) void SetGameProcessId(std::uint32_t pid) {
  journal({{"function", "SetGameProcessId"}, {"pid", pid}});
}

#ifndef PEBBLE_DOUBLE_WITHOUT_PAY
__attribute__((visibility("default"))) void DoPebblePay(const PayInfo* info, PayCallback callback) {
  std::size_t goods_units = 0, server_units = 0, mark_units = 0;
  json entry = {{"function", "DoPebblePay"}};
  if (info != nullptr) {
    entry["goods"] = from_utf16(info->goods, goods_units);
    entry["money"] = info->money;
    entry["server"] = from_utf16(info->server, server_units);
    entry["mark"] = from_utf16(info->mark, mark_units);
    entry["goods_units"] = goods_units;
    entry["mark_units"] = mark_units;
    entry["mark_last_unit"] = last_unit(info->mark);
  }
  journal(entry);
  const json s = scenario();
  if (!s.is_object() || !s.contains("pay")) return;
  const json& plan = s["pay"];
  if (plan.contains("dialog_after_ms")) {
    const auto size = plan.value("dialog_size", json::array({320, 200}));
    show_dialog(plan["dialog_after_ms"].get<int>(), plan.value("dialog_ms", 3000), size[0].get<int>(),
                size[1].get<int>());
  }
  const std::int32_t code = plan.value("code", 90002);
  const std::string when = plan.value("when", "inside");
  auto deliver = [callback, code] {
    journal({{"function", "pay_callback"}, {"code", code}});
    callback(code);
  };
  if (when == "inside") deliver();
  if (when == "thread") later(plan.value("delay_ms", 50), deliver);
}
#endif

}  // extern "C"
