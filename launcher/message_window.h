#pragma once
// In-process window messages: the one channel between the update engine's
// step threads and its dialog. The dialog's thread runs Run(); a message sent
// on that thread is handled at once (nested), one sent from another thread
// waits until the dialog's thread has handled it and returns the handler's
// result; posted messages wait for nobody. Messages are handled in the order
// they arrive.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/message_window.h"

namespace vornw::launcher {

// The window system's message numbers and the copy-data record, as the
// message windows between processes define them; the dialog's own messages
// are numbered in launcher_dlg.h and update_engine.h.
using platform::CopyDataStruct;
using platform::MK_LBUTTON;
using platform::WM_APP;
using platform::WM_CLOSE;
using platform::WM_COMMAND;
using platform::WM_COPYDATA;
using platform::WM_DESTROY;
using platform::WM_LBUTTONDOWN;
using platform::WM_LBUTTONUP;
using platform::WM_MOUSEMOVE;

class CMessageWindow {
 public:
  using Handler = std::function<std::intptr_t(unsigned message, std::uintptr_t wparam, std::intptr_t lparam)>;

  explicit CMessageWindow(Handler handler) : handler_(std::move(handler)) {}
  CMessageWindow(const CMessageWindow&) = delete;
  CMessageWindow& operator=(const CMessageWindow&) = delete;

  // Handles messages on the calling thread until Quit().
  void Run();
  // Runs `idle` on Run()'s thread whenever no message came for `interval`
  // (the dialog's window system events are handled there).
  void SetIdle(std::function<void()> idle, std::chrono::milliseconds interval);
  // Whether the calling thread is the one running Run().
  bool OnOwnerThread();
  // Makes Run() return once the message being handled is done; later sends
  // from other threads return 0 without being handled.
  void Quit();

  std::intptr_t SendMessage(unsigned message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
  void PostMessage(unsigned message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

 private:
  struct Item {
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::promise<std::intptr_t>* result;  // null for a posted message
  };

  Handler handler_;
  std::function<void()> idle_;
  std::chrono::milliseconds idle_interval_{10};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  std::thread::id owner_;
  bool quit_ = false;
};

}  // namespace vornw::launcher
