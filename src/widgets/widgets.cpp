#include "widgets/widgets.h"

#include <algorithm>

namespace kestrune::widgets {

namespace {

// The saved places and open list. The widget file is not read yet: until it
// is, nothing counts as open and every item starts unticked.
Saved read_saved(const fw::AppHandle&) { return {}; }

}  // namespace

std::variant<fw::Submenu, std::string> menu(fw::App& app) {
  const fw::AppHandle& handle = app.handle();
  auto& state = handle.state<WidgetState>();
  Saved saved = read_saved(handle);

  std::vector<fw::MenuEntry> entries;
  std::vector<std::pair<std::string, void*>> items;
  for (const auto& kind : WIDGET_KINDS) {
    bool shown = std::find(saved.shown.begin(), saved.shown.end(), kind.id) != saved.shown.end();
    auto made = fw::CheckMenuItem::make(handle, std::string("widget:") + kind.id, kind.title, true, shown);
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    auto& item = std::get<fw::CheckMenuItem>(made);
    entries.push_back(item);
    items.emplace_back(kind.id, item.native());
  }
  auto sub = fw::Submenu::make(handle, "Desktop widgets", true, entries);
  if (auto* err = std::get_if<std::string>(&sub)) return *err;

  {
    std::lock_guard lock(state.saved_mu);
    state.saved = std::move(saved);
  }
  {
    // The submenu holds the items for the life of the tray, so the plain
    // pointers stay valid; fw::CheckMenuItem::from_native ticks them.
    std::lock_guard lock(state.items_mu);
    state.items = std::move(items);
  }
  return sub;
}

// The widget windows arrive with their own module; until then nothing is
// saved as open and the tray's items stay unticked.
void restore(const fw::AppHandle&) {}
void toggle(const fw::AppHandle&, const WidgetKind&) {}
void on_window_event(const fw::Window&, fw::WindowEvent&) {}
void desktop_widget_open(const fw::AppHandle&, const std::string&) {}
void close_desktop_widget(const fw::Window&) {}

}  // namespace kestrune::widgets
