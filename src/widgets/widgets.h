// Desktop widget windows: the three kinds, their saved places and open list,
// the tray submenu that switches them, and their commands.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/tray_icon.h"

namespace kestrune::widgets {

struct WidgetKind {
  const char* id;
  const char* title;
};

inline constexpr std::array<WidgetKind, 3> WIDGET_KINDS{{
    {"family-day", "Today"},
    {"habits-today", "Habits today"},
    {"focus", "Focus"},
}};

struct Place {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Saved {
  std::vector<std::string> shown;
  std::map<std::string, Place> places;
};

struct WidgetState {
  std::mutex items_mu;
  std::vector<std::pair<std::string, void*>> items;  // kind id, check menu item
  std::mutex saved_mu;
  Saved saved;
  std::mutex write_lock;
  std::mutex closing_mu;
  std::set<std::string> closing;
  std::atomic<bool> writer_running{false};
  std::atomic<bool> dirty{false};
};

// The tray's "Desktop widgets" submenu: one check item per kind, ticked
// when the saved state lists the kind as open; keeps the items for ticking.
std::variant<fw::Submenu, std::string> menu(fw::App& app);
void restore(const fw::AppHandle& app);
void toggle(const fw::AppHandle& app, const WidgetKind& kind);
void on_window_event(const fw::Window& window, fw::WindowEvent& event);
void desktop_widget_open(const fw::AppHandle& app, const std::string& path);
void close_desktop_widget(const fw::Window& caller);

}  // namespace kestrune::widgets
