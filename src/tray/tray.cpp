/*
 * Builds the tray icon and its menu of open, add task, a widgets submenu and quit, then routes
 * their events. Releasing the left button on the icon shows the main window. Menu ids go to the
 * window, the page, the quit sequence or a widget toggle. Setup returns the first error text from
 * building any piece, or nothing on success. Tray mode is a relaxed atomic flag that the close
 * handler reads.
 */
#include "tray/tray.h"

#include "framework/tray_icon.h"
#include "widgets/widgets.h"

namespace kestrune::tray {

namespace {

constexpr const char* kTrayId = "main";

void on_icon_event(const fw::TrayIcon& tray, const fw::TrayIconEvent& event) {
  // Only the left button's release counts, so one click shows the window once.
  if (event.kind == fw::TrayIconEvent::Kind::Click && event.button == fw::TrayIconEvent::Button::Left &&
      event.state == fw::TrayIconEvent::ButtonState::Up)
    show_main_window(tray.app_handle());
}

}  // namespace

std::optional<std::string> setup(fw::App& app) {
  const fw::AppHandle& handle = app.handle();
  const std::string name = handle.package_info().name;

  auto open = fw::MenuItem::make(handle, "open", "Open " + name, true);
  if (auto* err = std::get_if<std::string>(&open)) return *err;
  auto add_task = fw::MenuItem::make(handle, "add-task", "Add task", true);
  if (auto* err = std::get_if<std::string>(&add_task)) return *err;
  auto widgets_menu = widgets::menu(app);
  if (auto* err = std::get_if<std::string>(&widgets_menu)) return *err;
  auto quit = fw::MenuItem::make(handle, "quit", "Quit", true);
  if (auto* err = std::get_if<std::string>(&quit)) return *err;

  auto menu = fw::Menu::make(handle, {std::get<fw::MenuItem>(open), std::get<fw::MenuItem>(add_task),
                                      std::get<fw::Submenu>(widgets_menu), std::get<fw::MenuItem>(quit)});
  if (auto* err = std::get_if<std::string>(&menu)) return *err;

  fw::TrayIconBuilder builder(kTrayId);
  builder.tooltip(name)
      .menu(std::get<fw::Menu>(menu))
      .show_menu_on_left_click(false)
      .on_menu_event(on_menu_item)
      .on_tray_icon_event(on_icon_event);
  if (auto icon = handle.default_window_icon()) builder.icon(*icon);
  auto built = builder.build(handle);
  if (auto* err = std::get_if<std::string>(&built)) return *err;
  return std::nullopt;
}

void set_tray_mode(const fw::AppHandle& app, TrayMode& mode, bool enabled) {
  mode.enabled.store(enabled, std::memory_order_relaxed);
  // When no tray has this id, the icon is left alone, and the result of changing its visibility is
  // ignored.
  if (auto tray = fw::tray_by_id(app, kTrayId)) (void)tray->set_visible(enabled);
}

void on_menu_item(const fw::AppHandle& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "add-task") {
    show_main_window(app);
    // The window is shown first, so the page that handles the add-task event is on screen.
    tell_page(app, kAddTaskScript);
  } else if (id == "quit") {
    request_quit(app);
  } else if (id.rfind("widget:", 0) == 0) {
    // Example: "widget:notes" gives the kind "notes", since 7 is the length of "widget:".
    std::string kind = id.substr(7);
    for (const auto& row : widgets::WIDGET_KINDS)
      if (kind == row.id) widgets::toggle(app, row);
  }
}

}  // namespace kestrune::tray
