// Menus and a tray icon for the application, over the app-indicator library.
//
// The app-indicator library is loaded at run time, when the first tray icon
// is built; when none of the known names loads, the process ends with a
// fatal message (status 101). The indicator publishes the icon and its menu
// on the session bus (StatusNotifierItem and dbusmenu); the desktop draws
// them. On this platform the indicator reports no clicks on the icon and
// shows no tooltip: the menu is the only way in, and the tooltip becomes the
// indicator's title.
//
// Threads: menus and tray icons are built on the main thread. A tray icon's
// requests (show, hide) may come from any thread and are posted to the event
// loop. Menu events reach their handler on the main thread, after the
// toolkit's own handling of the click is over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/app.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenu GtkMenu;

namespace fw {

// ---------------------------------------------------------------------------
// Menus

// One entry of a menu: an item, a check item or a submenu. Entries are
// shared handles; copies refer to the same entry.
class MenuEntry {
 public:
  // The toolkit's menu item.
  GtkWidget* native() const { return widget_.get(); }
  // The id menu events carry; empty for a submenu.
  std::string id() const;

 protected:
  explicit MenuEntry(GtkWidget* sunk);  // takes over one reference
  std::shared_ptr<GtkWidget> widget_;
};

class MenuItem : public MenuEntry {
 public:
  // `accelerator` in the toolkit's form ("<Control>q"); an error text when
  // it does not parse or when called off the main thread.
  static std::variant<MenuItem, std::string> make(const AppHandle& app, const std::string& id,
                                                  const std::string& label, bool enabled,
                                                  const std::optional<std::string>& accelerator = std::nullopt);

 private:
  using MenuEntry::MenuEntry;
};

class CheckMenuItem : public MenuEntry {
 public:
  static std::variant<CheckMenuItem, std::string> make(const AppHandle& app, const std::string& id,
                                                       const std::string& label, bool enabled, bool checked,
                                                       const std::optional<std::string>& accelerator = std::nullopt);
  // A handle to a check item made by `make`, from its `native()` pointer.
  // The item must still exist (items in a tray menu live as long as it).
  static CheckMenuItem from_native(void* item);

  // Main thread only.
  bool is_checked() const;
  // Ticks or unticks the item without raising a menu event. On the main
  // thread it takes effect at once; from other threads it is posted.
  void set_checked(bool checked) const;

 private:
  using MenuEntry::MenuEntry;
};

class Submenu : public MenuEntry {
 public:
  static std::variant<Submenu, std::string> make(const AppHandle& app, const std::string& label, bool enabled,
                                                 const std::vector<MenuEntry>& items);

 private:
  using MenuEntry::MenuEntry;
};

class Menu {
 public:
  static std::variant<Menu, std::string> make(const AppHandle& app, const std::vector<MenuEntry>& items);
  GtkMenu* native() const { return reinterpret_cast<GtkMenu*>(widget_.get()); }

 private:
  explicit Menu(GtkWidget* sunk);
  std::shared_ptr<GtkWidget> widget_;
};

// ---------------------------------------------------------------------------
// Tray icons

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

class TrayIcon;
using MenuEventFn = std::function<void(const AppHandle& app, const std::string& id)>;
using TrayIconEventFn = std::function<void(const TrayIcon& tray, const TrayIconEvent& event)>;

// A handle to a built tray icon, by id.
class TrayIcon {
 public:
  TrayIcon(AppHandle app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  const AppHandle& app_handle() const { return app_; }
  // Posted; false only when no tray icon has this id.
  bool set_visible(bool visible) const;

 private:
  AppHandle app_;
  std::string id_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
  TrayIconBuilder& tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
  }
  TrayIconBuilder& menu(Menu m) {
    menu_ = std::move(m);
    return *this;
  }
  // Kept for other desktops; the app-indicator always opens the menu.
  TrayIconBuilder& show_menu_on_left_click(bool on) {
    menu_on_left_click_ = on;
    return *this;
  }
  TrayIconBuilder& on_menu_event(MenuEventFn fn) {
    on_menu_ = std::move(fn);
    return *this;
  }
  // Kept for other desktops; the app-indicator reports no icon events.
  TrayIconBuilder& on_tray_icon_event(TrayIconEventFn fn) {
    on_icon_ = std::move(fn);
    return *this;
  }
  // The pixels are copied when the icon is built.
  TrayIconBuilder& icon(Icon image) {
    icon_ = image;
    return *this;
  }

  // Builds the icon, shown, and keeps it in the application under its id
  // for the life of the process. Main thread only. An error text when the
  // id is taken or the indicator cannot be made; fatal when no
  // app-indicator library can be loaded.
  std::variant<TrayIcon, std::string> build(const AppHandle& app);

 private:
  std::string id_;
  std::string tooltip_;
  std::optional<Menu> menu_;
  bool menu_on_left_click_ = true;
  MenuEventFn on_menu_;
  TrayIconEventFn on_icon_;
  std::optional<Icon> icon_;
};

std::optional<TrayIcon> tray_by_id(const AppHandle& app, const std::string& id);

// ---------------------------------------------------------------------------
// Exposed for tests.

namespace detail {

// The entry points taken from the app-indicator library.
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  std::string library;  // the name that loaded
};

// The library names, in the order they are tried.
extern const std::vector<std::string> kIndicatorLibraries;

// Tries `names` in order; the first that loads and has every entry point.
std::optional<IndicatorApi> load_indicator_api(const std::vector<std::string>& names);
// The same, ending the process with the fatal message when none serves.
IndicatorApi require_indicator_api(const std::vector<std::string>& names);

// The indicator's id for the tray icon `tray_id` of the application
// `identifier`: "<identifier>-<tray id>-tray", with characters other than
// letters, digits, '.' and '-' replaced by '-'.
std::string indicator_id(const std::string& identifier, const std::string& tray_id);

}  // namespace detail

}  // namespace fw
