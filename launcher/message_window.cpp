/*
 * Carries messages from any thread to the one inside Run(), through a queue guarded by mutex_. The
 * handler runs with the mutex released, so it can itself send or post. SendMessage on another
 * thread blocks on a promise in its own stack frame, which Run() fulfils with the handler's
 * result, or with 0 for what is still queued after Quit(). Run() reads the idle callback without
 * the lock, so SetIdle has to come before it.
 */
#include "launcher/message_window.h"

namespace vornw::launcher {

void CMessageWindow::Run() {
  {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  auto last_idle = std::chrono::steady_clock::now();
  while (true) {
    // Time counts from the last idle call, not from the last message, so a steady stream of
    // messages cannot hold the idle work back.
    if (idle_ && std::chrono::steady_clock::now() - last_idle >= idle_interval_) {
      idle_();
      last_idle = std::chrono::steady_clock::now();
    }
    Item item{};
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return quit_ || !queue_.empty(); };
      if (!idle_) {
        ready_.wait(lock, ready);
      } else if (!ready_.wait_until(lock, last_idle + idle_interval_, ready)) {
        continue;
      }
      if (quit_) break;
      item = queue_.front();
      queue_.pop_front();
    }
    const std::intptr_t result = handler_(item.message, item.wparam, item.lparam);
    if (item.result != nullptr) item.result->set_value(result);
  }
  // Senders still waiting are let go.
  std::lock_guard lock(mutex_);
  for (auto& item : queue_) {
    if (item.result != nullptr) item.result->set_value(0);
  }
  queue_.clear();
}

void CMessageWindow::SetIdle(std::function<void()> idle, std::chrono::milliseconds interval) {
  idle_ = std::move(idle);
  idle_interval_ = interval;
}

bool CMessageWindow::OnOwnerThread() {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void CMessageWindow::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  ready_.notify_all();
}

std::intptr_t CMessageWindow::SendMessage(unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
  std::promise<std::intptr_t> result;
  auto future = result.get_future();
  bool nested = false;
  {
    std::lock_guard lock(mutex_);
    if (owner_ == std::this_thread::get_id()) {
      nested = true;
    } else {
      // Tested under the same lock as the push: once Run() has emptied the queue on its way out,
      // no new sender can enter it and wait forever.
      if (quit_) return 0;
      queue_.push_back({message, wparam, lparam, &result});
      ready_.notify_all();
    }
  }
  // On the dialog's thread the message is handled now, inside the caller.
  if (nested) return handler_(message, wparam, lparam);
  return future.get();
}

void CMessageWindow::PostMessage(unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
  std::lock_guard lock(mutex_);
  if (quit_) return;
  queue_.push_back({message, wparam, lparam, nullptr});
  ready_.notify_all();
}

}  // namespace vornw::launcher
