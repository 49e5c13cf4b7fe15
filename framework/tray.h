#pragma once
// The tray icon: its menu, its pointer events and its settings.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/icon.h"

namespace vornw::framework {

// A tray menu entry: an item with an id and a text, or a separator.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator = false;
};

// What the pointer did on the tray icon. The GTK status icon reports the
// clicks; enter, move and leave are the pointer's passage over the icon.
enum class TrayIconEventKind { click, double_click, enter, move, leave };

// A pointer button on the tray icon (1 left, 2 middle, 3 right).
struct TrayIconEvent {
  TrayIconEventKind kind;
  int button;
};

class App;

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;        // none: no image
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;  // the menu always opens on a right click
  std::function<void(const App&, const std::string& item_id)> on_menu;
  std::function<void(const App&, const TrayIconEvent&)> on_icon;
};

}  // namespace vornw::framework
