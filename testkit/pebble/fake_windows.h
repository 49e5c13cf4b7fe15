#pragma once
// A scripted desktop for the pay dialog placement: windows with an owner, a
// rectangle and a visibility, a work area, an active window, windows that
// appear once the desktop has been listed a number of times, and operations
// that can be made to fail. Every move and activation is recorded.
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/top_level_windows.h"

namespace vornw::testkit {

class FakeWindows final : public platform::TopLevelWindows {
 public:
  struct Entry {
    std::uint32_t pid = 0;
    platform::WindowRect rect;
    bool visible = true;
    int appears_at_listing = 0;  // listed from this listing on (0: at once)
  };
  struct Move {
    platform::WindowHandle window;
    int x;
    int y;
  };

  void add(platform::WindowHandle w, Entry e) {
    std::lock_guard lock(mutex_);
    order_.push_back(w);
    entries_[w] = e;
  }
  void set_work_area(platform::WindowRect r) { work_ = r; }
  void set_foreground(platform::WindowHandle w) { foreground_ = w; }
  void fail_moves_of(platform::WindowHandle w) { failing_.insert(w); }

  std::vector<Move> moves() {
    std::lock_guard lock(mutex_);
    return moves_;
  }
  int listings() {
    std::lock_guard lock(mutex_);
    return listings_;
  }

  std::vector<platform::WindowHandle> visible_windows() override {
    std::lock_guard lock(mutex_);
    ++listings_;
    std::vector<platform::WindowHandle> out;
    for (auto w : order_)
      if (present(w) && entries_[w].visible) out.push_back(w);
    return out;
  }
  std::uint32_t owner_pid(platform::WindowHandle w) override {
    std::lock_guard lock(mutex_);
    return present(w) ? entries_[w].pid : 0;
  }
  bool is_visible(platform::WindowHandle w) override {
    std::lock_guard lock(mutex_);
    return present(w) && entries_[w].visible;
  }
  std::optional<platform::WindowRect> window_rect(platform::WindowHandle w) override {
    std::lock_guard lock(mutex_);
    if (!present(w)) return std::nullopt;
    return entries_[w].rect;
  }
  std::optional<platform::WindowRect> work_area_near(platform::WindowHandle) override { return work_; }
  bool set_topmost_at(platform::WindowHandle w, int x, int y) override {
    std::lock_guard lock(mutex_);
    if (!present(w) || failing_.count(w)) return false;
    moves_.push_back({w, x, y});
    auto& r = entries_[w].rect;
    const int width = r.right - r.left, height = r.bottom - r.top;
    r = {x, y, x + width, y + height};
    return true;
  }
  bool activate(platform::WindowHandle w) override { return is_visible(w); }
  platform::WindowHandle foreground() override { return foreground_; }

 private:
  bool present(platform::WindowHandle w) {
    auto it = entries_.find(w);
    return it != entries_.end() && listings_ >= it->second.appears_at_listing;
  }

  std::mutex mutex_;
  std::vector<platform::WindowHandle> order_;
  std::map<platform::WindowHandle, Entry> entries_;
  platform::WindowRect work_{0, 0, 1920, 1040};
  platform::WindowHandle foreground_ = 0;
  std::set<platform::WindowHandle> failing_;
  std::vector<Move> moves_;
  int listings_ = 0;
};

}  // namespace vornw::testkit
