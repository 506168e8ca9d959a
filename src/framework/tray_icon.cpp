/*
 * Builds GTK menus and tray icons over an app-indicator library that is loaded at run time with
 * dlopen. Menu entries are ref-sunk widgets shared by handle, and each item keeps its id as object
 * data. Building a tray connects every leaf item of its menu to on_item_activate, which posts the
 * tray's menu handler to the main loop. Each tray's data lives in a TrayRegistry kept in the
 * application's state, found by id under its mutex; a TrayIcon handle carries only the id. The
 * icon is encoded as PNG on the caller's thread, written by a detached thread, and handed to the
 * indicator back on the main loop.
 */
#include "framework/tray_icon.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/detail.h"

namespace fw {

namespace {

// Object-data key for the item's id. connect_items connects only items that have it, and
// MenuEntry::id reads it back, so a submenu's id is empty.
constexpr const char* kIdKey = "fw-menu-id";
// Set on a check item while the program ticks it: the toolkit activates the
// item to change its state, and that is not the user's click.
constexpr const char* kQuietKey = "fw-menu-quiet";

// The indicator's enumerations (stable across both libraries).
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// A handle without a core counts as off the main thread, so every make and build turns it away
// with an error text.
bool on_main_thread(const AppHandle& app) { return app.core() && app.on_main_thread(); }

// g_object_ref_sink makes the widget's floating reference the one the shared_ptr owns; copies of
// the handle share it, and the last copy drops it with g_object_unref.
std::shared_ptr<GtkWidget> hold(GtkWidget* w) {
  g_object_ref_sink(w);
  return std::shared_ptr<GtkWidget>(w, [](GtkWidget* p) { g_object_unref(p); });
}

// One accelerator group for all items, made on first use and never freed; Menu::make attaches it
// to each menu it makes.
GtkAccelGroup* accel_group() {
  static GtkAccelGroup* group = gtk_accel_group_new();
  return group;
}

// Common part of items and check items: id, enabled flag, accelerator.
std::optional<std::string> finish_item(GtkWidget* item, const std::string& id, bool enabled,
                                       const std::optional<std::string>& accelerator) {
  // An accelerator that does not parse leaves key at zero and returns an error before the id is
  // set; the caller then drops the half-made item with its handle.
  if (accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
    if (key == 0) return "invalid accelerator `" + *accelerator + "`";
    gtk_widget_add_accelerator(item, "activate", accel_group(), key, mods, GTK_ACCEL_VISIBLE);
  }
  // The id is copied, and the copy is freed together with the item.
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id.c_str()), g_free);
  gtk_widget_set_sensitive(item, enabled);
  gtk_widget_show(item);
  return std::nullopt;
}

constexpr const char* kNotMainThread = "menus are built on the main thread";

// ---------------------------------------------------------------------------
// Tray icons kept by the application

struct TrayData {
  std::string id;
  // The object returned by the loaded create entry point; every indicator call takes it.
  void* indicator = nullptr;
  std::shared_ptr<GtkWidget> menu;
  std::string tooltip;
  bool menu_on_left_click = true;
  MenuEventFn on_menu;
  TrayIconEventFn on_icon;
  // Weak, so a handler posted after the application's core is gone does nothing.
  std::weak_ptr<detail::AppCore> core;
};

// Made by the first build and stored with manage. Nothing here ever removes an entry, so each tray
// stays for the life of the process.
struct TrayRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TrayData>> trays;
};

// Null when the handle is empty, no tray was ever built, or the id is unknown. The lock covers
// only the lookup; the returned data is used without it.
std::shared_ptr<TrayData> find_tray(const AppHandle& app, const std::string& id) {
  if (!app) return nullptr;
  auto reg = app.try_state<TrayRegistry>();
  if (!reg) return nullptr;
  std::lock_guard lock(reg->mu);
  auto it = reg->trays.find(id);
  return it == reg->trays.end() ? nullptr : it->second;
}

// Loaded once, on the main thread, when the first tray icon is built.
std::optional<detail::IndicatorApi>& api() {
  // Empty until the first build fills it; the tasks posted for trays check it before calling
  // through it.
  static std::optional<detail::IndicatorApi> loaded;
  return loaded;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // The quiet flag means set_checked is toggling the item, so no menu event is sent.
  if (g_object_get_data(G_OBJECT(item), kQuietKey)) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  // data is the heap weak_ptr made in connect_items; it is freed only when the signal is
  // disconnected, so it outlives every activation.
  auto tray = static_cast<std::weak_ptr<TrayData>*>(data)->lock();
  if (!id || !tray || !tray->on_menu) return;
  // The handler runs once the toolkit has finished with the click, so that
  // it may change the menu (tick items) freely.
  detail::post_main([tray, item_id = std::string(id)] {
    auto core = tray->core.lock();
    if (core) tray->on_menu(AppHandle(core), item_id);
  });
}

// Submenu items are descended into and not connected themselves; each leaf with an id gets one
// activate handler with its own weak_ptr to the tray.
void connect_items(GtkWidget* shell, const std::shared_ptr<TrayData>& tray) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data)) continue;
    auto* item = GTK_WIDGET(l->data);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      connect_items(sub, tray);
    } else if (g_object_get_data(G_OBJECT(item), kIdKey)) {
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_item_activate), new std::weak_ptr<TrayData>(tray),
          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<TrayData>*>(p); }, GConnectFlags{});
    }
  }
  // The list holds borrowed pointers, so only the list is freed, not the items.
  g_list_free(children);
}

// The folder for the icon file: the user's runtime folder when there is
// one (private to the user and cleared at logout), else the app's cache;
// empty when there is neither.
std::string icon_folder(const AppHandle& app) {
  // Only an absolute XDG_RUNTIME_DIR is used, and only with a non-empty identifier to name the
  // subfolder: "/run/user/1000" with identifier "demo" gives "/run/user/1000/demo".
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && g_path_is_absolute(runtime) && !app.config().identifier.empty())
    return std::string(runtime) + "/" + app.config().identifier;
  return app.app_cache_dir().value_or(std::string());
}

// The indicator takes its icon from a file. The PNG is made here (a few
// hundred bytes); the file is written on a thread of its own and handed to
// the indicator when it is there. Its name carries a hash of its bytes, so
// a changed icon never meets a desktop's cached copy of the old one.
void publish_icon(const AppHandle& app, const std::shared_ptr<TrayData>& tray, const Icon& icon) {
  // An icon without pixels or with a zero side publishes nothing, and the indicator keeps its
  // empty icon name.
  if (!icon.rgba || icon.width == 0 || icon.height == 0) return;
  // The pixels are read as packed 8-bit RGBA rows of width*4 bytes: a 32x32 icon is 4096 bytes.
  // g_bytes_new copies them, so the caller's buffer is not kept.
  gsize size = static_cast<gsize>(icon.width) * icon.height * 4;
  GBytes* pixels = g_bytes_new(icon.rgba, size);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  // The pixbuf holds its own reference to the bytes, so this one can go at once.
  g_bytes_unref(pixels);
  gchar* png = nullptr;
  gsize png_len = 0;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pb, &png, &png_len, "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::fprintf(stderr, "tray: could not make the icon: %s\n", err ? err->message : "unknown error");
    g_clear_error(&err);
    return;
  }
  std::string bytes(png, png_len);
  g_free(png);
  // The SHA-256 hex digest; its first 16 characters go into the file name.
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string folder = icon_folder(app);
  if (folder.empty()) {
    g_free(sum);
    std::fprintf(stderr, "tray: could not write the icon: no folder for it\n");
    return;
  }
  // For the tray "main" this gives "<folder>/tray-main-<16 hex>.png": the same pixels always get
  // the same name.
  std::string path = folder + "/tray-" + tray->id + "-" + std::string(sum, 16) + ".png";
  g_free(sum);

  std::weak_ptr<TrayData> weak = tray;
  // The thread owns copies of everything it needs and holds the tray only weakly.
  auto write = [folder, path, bytes = std::move(bytes), weak] {
    GError* e = nullptr;
    // The folder is made private to the user (0700) and the file 0600; the consistent mode writes
    // the file whole before it appears under its name.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      std::fprintf(stderr, "tray: could not write the icon: %s: %s\n", folder.c_str(), g_strerror(errno));
      return;
    }
    if (!g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &e)) {
      std::fprintf(stderr, "tray: could not write the icon: %s\n", e ? e->message : "unknown error");
      g_clear_error(&e);
      return;
    }
    // The indicator is called back on the main loop, with the tooltip as the icon's description.
    detail::post_main([weak, path] {
      auto t = weak.lock();
      if (t && api()) api()->set_icon_full(t->indicator, path.c_str(), t->tooltip.c_str());
    });
  };
  // If no thread can be started, the failure is logged and the icon is never published.
  try {
    std::thread(std::move(write)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tray: could not write the icon: %s\n", e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Menus

MenuEntry::MenuEntry(GtkWidget* sunk) : widget_(hold(sunk)) {}

std::string MenuEntry::id() const {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget_.get()), kIdKey));
  return id ? id : "";
}

std::variant<MenuItem, std::string> MenuItem::make(const AppHandle& app, const std::string& id,
                                                   const std::string& label, bool enabled,
                                                   const std::optional<std::string>& accelerator) {
  if (!on_main_thread(app)) return std::string(kNotMainThread);
  MenuItem item(gtk_menu_item_new_with_label(label.c_str()));
  if (auto err = finish_item(item.native(), id, enabled, accelerator)) return *err;
  return item;
}

std::variant<CheckMenuItem, std::string> CheckMenuItem::make(const AppHandle& app, const std::string& id,
                                                             const std::string& label, bool enabled, bool checked,
                                                             const std::optional<std::string>& accelerator) {
  if (!on_main_thread(app)) return std::string(kNotMainThread);
  CheckMenuItem item(gtk_check_menu_item_new_with_label(label.c_str()));
  // The first tick is set before build connects any handler, so it raises no menu event.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.native()), checked);
  if (auto err = finish_item(item.native(), id, enabled, accelerator)) return *err;
  return item;
}

CheckMenuItem CheckMenuItem::from_native(void* item) { return CheckMenuItem(static_cast<GtkWidget*>(item)); }

bool CheckMenuItem::is_checked() const { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(native())); }

void CheckMenuItem::set_checked(bool checked) const {
  // The lambda copies the shared handle, so the widget lives until a posted call runs. Activation
  // happens inside set_active, so clearing the flag afterwards covers it.
  auto apply = [w = widget_, checked] {
    g_object_set_data(G_OBJECT(w.get()), kQuietKey, GINT_TO_POINTER(1));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.get()), checked);
    g_object_set_data(G_OBJECT(w.get()), kQuietKey, nullptr);
  };
  // Without an app handle here, the owner of the default main context stands in for the main
  // thread.
  if (g_main_context_is_owner(g_main_context_default()))
    apply();
  else
    detail::post_main(std::move(apply));
}

std::variant<Submenu, std::string> Submenu::make(const AppHandle& app, const std::string& label, bool enabled,
                                                 const std::vector<MenuEntry>& items) {
  if (!on_main_thread(app)) return std::string(kNotMainThread);
  // The inner menu's floating reference passes to the submenu item through
  // gtk_menu_item_set_submenu.
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), e.native());
  gtk_widget_show(menu);
  Submenu sub(gtk_menu_item_new_with_label(label.c_str()));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(sub.native()), menu);
  gtk_widget_set_sensitive(sub.native(), enabled);
  gtk_widget_show(sub.native());
  return sub;
}

Menu::Menu(GtkWidget* sunk) : widget_(hold(sunk)) {}

std::variant<Menu, std::string> Menu::make(const AppHandle& app, const std::vector<MenuEntry>& items) {
  if (!on_main_thread(app)) return std::string(kNotMainThread);
  Menu menu(gtk_menu_new());
  for (const auto& e : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu.widget_.get()), e.native());
  gtk_menu_set_accel_group(menu.native(), accel_group());
  gtk_widget_show(menu.widget_.get());
  return menu;
}

// ---------------------------------------------------------------------------
// Tray icons

bool TrayIcon::set_visible(bool visible) const {
  // True means only that the change was posted; it takes effect later on the main loop.
  auto tray = find_tray(app_, id_);
  if (!tray) return false;
  detail::post_main([tray, visible] {
    if (api()) api()->set_status(tray->indicator, visible ? kStatusActive : kStatusPassive);
  });
  return true;
}

std::optional<TrayIcon> tray_by_id(const AppHandle& app, const std::string& id) {
  if (!find_tray(app, id)) return std::nullopt;
  return TrayIcon(app, id);
}

std::variant<TrayIcon, std::string> TrayIconBuilder::build(const AppHandle& app) {
  if (!on_main_thread(app)) return std::string("tray icons are built on the main thread");
  auto reg = app.try_state<TrayRegistry>();
  if (!reg) {
    reg = std::make_shared<TrayRegistry>();
    app.manage(reg);
  }
  {
    std::lock_guard lock(reg->mu);
    // The id check runs under the lock, but the entry is added only at the end. A failure in
    // between therefore leaves no entry behind, and since build runs only on the main thread, two
    // builds cannot overlap.
    if (reg->trays.count(id_)) return "a tray icon with the id `" + id_ + "` already exists";
  }
  // The first build loads the library; if none of the names serves, the process ends here.
  if (!api()) api() = detail::require_indicator_api(detail::kIndicatorLibraries);

  auto tray = std::make_shared<TrayData>();
  tray->id = id_;
  tray->tooltip = tooltip_;
  tray->menu_on_left_click = menu_on_left_click_;
  tray->on_menu = std::move(on_menu_);
  tray->on_icon = std::move(on_icon_);
  tray->core = app.core();
  std::string indicator_id = detail::indicator_id(app.config().identifier, id_);
  // No icon yet: the file is written in the background (publish_icon).
  tray->indicator = api()->create(indicator_id.c_str(), "", kCategoryApplicationStatus);
  // Here the tray data is dropped and the registry stays unchanged.
  if (!tray->indicator) return std::string("could not create the tray indicator");
  // The indicator shows no tooltip; its title is the nearest it has.
  api()->set_title(tray->indicator, tooltip_.c_str());
  if (menu_) {
    // The tray keeps its own reference to the menu, so the items and the weak_ptrs their handlers
    // carry stay valid even after the builder and the Menu handle are gone.
    tray->menu = std::shared_ptr<GtkWidget>(GTK_WIDGET(g_object_ref(menu_->native())),
                                            [](GtkWidget* p) { g_object_unref(p); });
    connect_items(tray->menu.get(), tray);
    api()->set_menu(tray->indicator, menu_->native());
  }
  // The tray is shown at once; its icon comes later from publish_icon's thread.
  api()->set_status(tray->indicator, kStatusActive);
  if (icon_) publish_icon(app, tray, *icon_);
  {
    std::lock_guard lock(reg->mu);
    reg->trays.emplace(id_, tray);
  }
  return TrayIcon(app, id_);
}

// ---------------------------------------------------------------------------
// The app-indicator library

namespace detail {

// Versioned names are tried first, then the unversioned ones.
const std::vector<std::string> kIndicatorLibraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                                   "libayatana-appindicator3.so", "libappindicator3.so"};

std::optional<IndicatorApi> load_indicator_api(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace. A library that is
    // accepted is never closed.
    void* lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib) continue;
    IndicatorApi a;
    a.create = reinterpret_cast<decltype(a.create)>(dlsym(lib, "app_indicator_new"));
    a.set_status = reinterpret_cast<decltype(a.set_status)>(dlsym(lib, "app_indicator_set_status"));
    a.set_menu = reinterpret_cast<decltype(a.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
    a.set_title = reinterpret_cast<decltype(a.set_title)>(dlsym(lib, "app_indicator_set_title"));
    a.set_icon_full = reinterpret_cast<decltype(a.set_icon_full)>(dlsym(lib, "app_indicator_set_icon_full"));
    if (a.create && a.set_status && a.set_menu && a.set_title && a.set_icon_full) {
      a.library = name;
      return a;
    }
    // A library without the whole interface is no use; the next name may be.
    dlclose(lib);
  }
  return std::nullopt;
}

IndicatorApi require_indicator_api(const std::vector<std::string>& names) {
  if (auto a = load_indicator_api(names)) return *a;
  std::string tried;
  for (const auto& n : names) tried += (tried.empty() ? "" : ", ") + n;
  std::fprintf(stderr, "tray: no app-indicator library could be loaded (tried %s)\n", tried.c_str());
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, and it does not flush stdio, so stderr is
  // flushed first.
  _exit(101);
}

// For example, identifier "demo app" with tray "main" becomes "demo app-main-tray", then
// "demo-app-main-tray".
std::string indicator_id(const std::string& identifier, const std::string& tray_id) {
  std::string id = identifier + "-" + tray_id + "-tray";
  for (char& c : id)
    if (!g_ascii_isalnum(c) && c != '.' && c != '-') c = '-';
  return id;
}

}  // namespace detail

}  // namespace fw
