/*
 * Creates GTK top-level windows that each hold a WebKit web view, and lets other threads drive
 * them. build runs on the main thread, stores a WindowData in core->windows under its label, and
 * connects signal handlers that receive a raw pointer to it. Those handlers cache geometry, state
 * and focus and report changes through core->on_window_event. Window's methods keep no pointer:
 * they post a closure with detail::post_main that looks the label up again, and queries from other
 * threads wait on a promise for up to five seconds. Destroying the last window asks the app to
 * exit.
 */
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "framework/detail.h"

namespace fw {

using detail::AppCore;
using detail::WindowData;

namespace {

// Stored on both the GtkWindow and the web view as a copied C string that is freed together with
// the object.
constexpr const char* kLabelKey = "fw-window-label";

// Empty once the application core is gone, and every handler then skips its event.
std::shared_ptr<AppCore> core_of(const WindowData& w) { return w.core.lock(); }

// The event is passed by reference so a handler can change it; on_delete reads close_prevented()
// from it afterwards.
void emit_window_event(WindowData& w, WindowEvent& ev) {
  auto core = core_of(w);
  if (!core || !core->on_window_event) return;
  core->on_window_event(Window(AppHandle(core), w.label), ev);
}

// Where GTK draws the title bar itself (always under Wayland, and on X11
// when client-side decorations are asked for), the window's own style class
// picks a dark or a light title bar from this stylesheet, so that each window
// keeps its own theme. It is above the desktop's theme, and only reaches the
// title bar of a window that carries one of the classes.
constexpr const char* kDarkClass = "fw-theme-dark";
constexpr const char* kLightClass = "fw-theme-light";
constexpr const char* kTitleBarStyles = R"css(
window.fw-theme-dark .titlebar {
  background: #2d2d2d;
  color: #eeeeec;
  border-color: #1b1b1b;
  box-shadow: inset 0 1px rgba(238, 238, 236, 0.07);
}
window.fw-theme-dark .titlebar:backdrop {
  background: #353535;
  color: #919190;
}
window.fw-theme-light .titlebar {
  background: #e1dedb;
  color: #2e3436;
  border-color: #bfb8b1;
  box-shadow: inset 0 1px rgba(255, 255, 255, 0.8);
}
window.fw-theme-light .titlebar:backdrop {
  background: #f6f5f4;
  color: #929595;
}
window.fw-theme-dark .titlebar .title,
window.fw-theme-dark .titlebar .subtitle,
window.fw-theme-dark .titlebar button.titlebutton,
window.fw-theme-light .titlebar .title,
window.fw-theme-light .titlebar .subtitle,
window.fw-theme-light .titlebar button.titlebutton {
  color: inherit;
}
window.fw-theme-dark .titlebar button.titlebutton:hover { background: #454545; }
window.fw-theme-dark .titlebar button.titlebutton:active { background: #1e1e1e; }
window.fw-theme-light .titlebar button.titlebutton:hover { background: #f0eeec; }
window.fw-theme-light .titlebar button.titlebutton:active { background: #c9c4bf; }
)css";

// The provider is created once per process and installed once per GdkScreen; the screen is marked
// with object data whose value is the provider itself. This is called only when a window has an
// explicit theme, so apps that never set one add no stylesheet.
void ensure_title_bar_styles(GtkWidget* widget) {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, kTitleBarStyles, -1, nullptr);
    return p;
  }();
  GdkScreen* screen = gtk_widget_get_screen(widget);
  constexpr const char* kInstalled = "fw-title-bar-styles";
  if (g_object_get_data(G_OBJECT(screen), kInstalled)) return;
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_set_data(G_OBJECT(screen), kInstalled, provider);
}

// Both classes are set or cleared on every call, so switching from dark to light removes the old
// class, and no theme clears both, falling back to the desktop's title bar.
void apply_theme(WindowData& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  if (w.theme) ensure_title_bar_styles(widget);
  const bool dark = w.theme == Theme::Dark, light = w.theme == Theme::Light;
  if (dark)
    gtk_style_context_add_class(style, kDarkClass);
  else
    gtk_style_context_remove_class(style, kDarkClass);
  if (light)
    gtk_style_context_add_class(style, kLightClass);
  else
    gtk_style_context_remove_class(style, kLightClass);

  // On X11 the window manager reads the theme variant from the window.
  GdkWindow* gw = gtk_widget_get_window(widget);
  // Before realize there is no GdkWindow, so the variant waits for on_realize, which calls this
  // again. Non-X11 backends rely on the classes alone.
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  // A null variant clears any variant set earlier.
  const char* variant = !w.theme ? nullptr : (dark ? "dark" : "light");
  gdk_x11_window_set_theme_variant(gw, const_cast<char*>(variant));
}

// Always returns TRUE, so GTK's default handler never destroys the window itself; it is destroyed
// here only when no handler prevented the close. The destroyed check covers a handler that
// destroyed the window while handling the event. The event argument is unused, which lets
// Window::close pass nullptr.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowData*>(data);
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  emit_window_event(w, ev);
  if (ev.close_prevented() || w.destroyed) return TRUE;
  gtk_widget_destroy(GTK_WIDGET(w.window));
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<WindowData*>(data);
  auto core = core_of(w);
  {
    // Other threads read the flag under this lock when they look windows up.
    std::unique_lock<std::mutex> lock;
    if (core) lock = std::unique_lock(core->windows_mu);
    // The flag is tested and set under the lock, so only the first run emits Destroyed and touches
    // the map.
    if (w.destroyed) return;
    w.destroyed = true;
  }
  WindowEvent ev{WindowEvent::Kind::Destroyed};
  emit_window_event(w, ev);
  if (!core) return;
  std::shared_ptr<WindowData> keep;
  bool none_left;
  {
    std::lock_guard lock(core->windows_mu);
    auto it = core->windows.find(w.label);
    // Only the entry holding this very data is erased, so a newer window registered under the same
    // label stays.
    if (it != core->windows.end() && it->second.get() == &w) {
      // The map's reference is taken before erasing because handlers still hold raw pointers to
      // this WindowData; erasing alone would free it.
      keep = it->second;
      core->windows.erase(it);
    }
    none_left = core->windows.empty();
  }
  // The data outlives the signal emission; drop it once the loop is idle.
  if (keep) detail::post_main([keep] {});
  // Exit is requested only while the app is running, and it is posted so it runs after this
  // handler returns.
  if (none_left && core->running) {
    detail::post_main([core] { detail::handle_exit_request(core, std::nullopt); });
  }
}

// Positions are cached and reported in GTK's logical units, but sizes are reported in device
// pixels: an 800x600 window at scale 2 sends Resized with 1600x1200. Each event fires only when
// its own values changed. Returning FALSE lets other configure handlers run.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto& w = *static_cast<WindowData*>(data);
  if (e->x != w.x || e->y != w.y) {
    w.x = e->x;
    w.y = e->y;
    WindowEvent ev{WindowEvent::Kind::Moved};
    ev.x = e->x;
    ev.y = e->y;
    emit_window_event(w, ev);
  }
  if (e->width != w.width || e->height != w.height) {
    w.width = e->width;
    w.height = e->height;
    WindowEvent ev{WindowEvent::Kind::Resized};
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    ev.width = e->width * scale;
    ev.height = e->height * scale;
    emit_window_event(w, ev);
  }
  return FALSE;
}

// Only caches flags, which is_fullscreen and is_minimized read later; no event is emitted.
gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto& w = *static_cast<WindowData*>(data);
  w.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w.minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

// Connected to both focus-in and focus-out; e->in tells which one fired.
gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto& w = *static_cast<WindowData*>(data);
  w.focused = e->in;
  WindowEvent ev{WindowEvent::Kind::Focused};
  ev.focused = e->in;
  emit_window_event(w, ev);
  return FALSE;
}

void on_realize(GtkWidget*, gpointer data) { apply_theme(*static_cast<WindowData*>(data)); }

// Without a permission handler, or once the core is gone, the answer is Default.
PermissionAnswer ask(WindowData& w, PermissionKind kind) {
  auto core = core_of(w);
  if (!core || !core->on_permission) return PermissionAnswer::Default;
  return core->on_permission(w.webview, kind);
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto& w = *static_cast<WindowData*>(data);
  PermissionAnswer answer;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    // Camera and microphone together ask twice. A Deny for the microphone ends it; otherwise the
    // camera's answer stands.
    if (audio && video) {
      answer = ask(w, PermissionKind::Microphone);
      if (answer != PermissionAnswer::Deny) answer = ask(w, PermissionKind::Camera);
    } else if (audio) {
      answer = ask(w, PermissionKind::Microphone);
    } else if (video) {
      answer = ask(w, PermissionKind::Camera);
    } else {
      // A media request for neither audio nor video is asked as display capture.
      answer = ask(w, PermissionKind::DisplayCapture);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    answer = ask(w, PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    answer = ask(w, PermissionKind::Notifications);
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    answer = ask(w, PermissionKind::PointerLock);
  } else {
    answer = ask(w, PermissionKind::Other);
  }
  // Allow and Deny settle the request and return TRUE to stop further handling. Default returns
  // FALSE and leaves the request to WebKit's other handlers.
  switch (answer) {
    case PermissionAnswer::Allow:
      webkit_permission_request_allow(request);
      return TRUE;
    case PermissionAnswer::Deny:
      webkit_permission_request_deny(request);
      return TRUE;
    case PermissionAnswer::Default:
      break;
  }
  return FALSE;
}

// Addresses that are not app paths load as given. An app path that cannot be resolved falls back
// to the app origin itself.
std::string start_url(const StartAddress& url) {
  if (url.kind != StartAddress::Kind::App) return url.value;
  return resolve_app_path(url.value).value_or(std::string(kAppOriginUrl));
}

}  // namespace

// Resolves the path as a relative reference against kAppOriginUrl with GLib's URI parser, so it
// ends up under the app origin. Invalid UTF-8 is replaced before parsing. Returns nothing when
// either the base or the joined reference fails to parse.
std::optional<std::string> resolve_app_path(const std::string& path) {
  // GLib's repair, not fw::lossy_utf8: the URI parser reads a C string, so a NUL must not cut the path short.
  gchar* valid = g_utf8_make_valid(path.c_str(), static_cast<gssize>(path.size()));
  GUri* base = g_uri_parse(std::string(kAppOriginUrl).c_str(), G_URI_FLAGS_ENCODED, nullptr);
  GUri* joined = base ? g_uri_parse_relative(base, valid, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  g_free(valid);
  std::optional<std::string> out;
  if (joined) {
    char* s = g_uri_to_string(joined);
    out = s;
    g_free(s);
    g_uri_unref(joined);
  }
  if (base) g_uri_unref(base);
  return out;
}

// ---------------------------------------------------------------------------
// WindowBuilder

std::variant<Window, std::string> WindowBuilder::build() {
  // Refuses when the app is not running, when called off the main thread where the GTK calls below
  // must run, or when the label is already in use. Errors come back as text in the variant instead
  // of a Window.
  auto core = app_.core();
  if (!core) return std::string("the application is not running");
  if (std::this_thread::get_id() != core->main_thread) return std::string("windows are built on the main thread");
  if (core->find_window(config_.label)) return std::string("a window with the label `" + config_.label + "` already exists");

  auto data = std::make_shared<WindowData>();
  data->label = config_.label;
  data->config = config_;
  data->core = core;
  const auto& c = config_;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  data->window = GTK_WINDOW(win);
  g_object_set_data_full(G_OBJECT(win), kLabelKey, g_strdup(c.label.c_str()), g_free);
  gtk_window_set_title(data->window, c.title.c_str());
  gtk_window_set_default_size(data->window, static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_window_set_resizable(data->window, c.resizable);
  gtk_window_set_decorated(data->window, c.decorations);
  gtk_window_set_deletable(data->window, c.closable);
  gtk_window_set_skip_taskbar_hint(data->window, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(data->window, c.skip_taskbar);
  gtk_window_set_keep_above(data->window, c.always_on_top);
  gtk_window_set_keep_below(data->window, c.always_on_bottom);
  gtk_window_set_accept_focus(data->window, c.focusable);
  gtk_window_set_focus_on_map(data->window, c.focus && c.focusable);
  if (c.visible_on_all_workspaces) gtk_window_stick(data->window);
  // Hints are set only when some bound is given. A missing min side becomes 0 and a missing max
  // side G_MAXSHORT, so max_width alone caps only the width.
  if (c.min_width || c.min_height || c.max_width || c.max_height) {
    GdkGeometry g{};
    int mask = 0;
    if (c.min_width || c.min_height) {
      g.min_width = static_cast<int>(c.min_width.value_or(0));
      g.min_height = static_cast<int>(c.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      g.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
      g.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(data->window, nullptr, &g, static_cast<GdkWindowHints>(mask));
  }
  // An explicit position needs both x and y; with only one set, the window is centered if asked,
  // and otherwise placed by the window manager.
  if (c.x && c.y)
    gtk_window_move(data->window, static_cast<int>(*c.x), static_cast<int>(*c.y));
  else if (c.center)
    gtk_window_set_position(data->window, GTK_WIN_POS_CENTER);
  // The RGBA visual is used only when the screen offers one; without it the window is still
  // app-paintable but stays opaque.
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (auto icon = core->ctx.default_window_icon; icon && icon->rgba) {
    // The pixbuf wraps icon->rgba without copying and with no destroy function, so the icon's
    // pixels must stay alive while the window uses them. Rows are width*4 bytes of 8-bit RGBA with
    // alpha.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon->rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                             static_cast<int>(icon->height), static_cast<int>(icon->width * 4),
                                             nullptr, nullptr);
    gtk_window_set_icon(data->window, pb);
    g_object_unref(pb);
  }
  // Applied by on_realize once the widget has a GdkWindow.
  data->theme = c.theme;

  // The web view: the bridge in every frame, the window's own scripts in
  // the top frame, before the page's scripts.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(detail::bridge_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  // The manager keeps its own reference, so the script is released right away; the same holds for
  // each script below.
  webkit_user_script_unref(bridge);
  WebKitUserScript* drag = webkit_user_script_new(detail::drag_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, drag);
  webkit_user_script_unref(drag);
  for (const auto& js : c.initialization_scripts) {
    WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  // The settings go in at construction, so that the page never starts in a
  // compositing mode it would then have to leave.
  WebKitSettings* initial = webkit_settings_new();
  if (core->render.compositing_off)
    webkit_settings_set_hardware_acceleration_policy(initial, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The web view takes its own references to the manager and the settings, which are released just
  // below.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context,
                                            "user-content-manager", ucm, "settings", initial, nullptr));
  g_object_unref(ucm);
  g_object_unref(initial);
  data->webview = WEBKIT_WEB_VIEW(view);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(c.label.c_str()), g_free);
  // These are the settings passed in above. JavaScript is on unless disabled, and developer extras
  // stay off unless devtools is set to true.
  WebKitSettings* settings = webkit_web_view_get_settings(data->webview);
  webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, c.devtools.value_or(false));
  if (c.user_agent) webkit_settings_set_user_agent(settings, c.user_agent->c_str());
  // Colour bytes map to 0..1, so {255,0,0,128} is red at about half opacity. Without an explicit
  // colour, a transparent window gets a fully clear background so the RGBA visual shows through.
  if (c.background_color) {
    GdkRGBA rgba{(*c.background_color)[0] / 255.0, (*c.background_color)[1] / 255.0,
                 (*c.background_color)[2] / 255.0, (*c.background_color)[3] / 255.0};
    webkit_web_view_set_background_color(data->webview, &rgba);
  } else if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(data->webview, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);

  // Handlers get the raw pointer. It stays valid while core->windows holds the data and, after
  // destroy, until the release posted in on_destroy runs.
  auto* raw = data.get();
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), raw);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), raw);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), raw);

  {
    // Registered before the page loads and the window shows, so handlers and posted requests from
    // then on can find it by label.
    std::lock_guard lock(core->windows_mu);
    core->windows[c.label] = data;
  }
  // Maximize and fullscreen are requested before the first show, so the window maps in that state.
  if (c.maximized) gtk_window_maximize(data->window);
  if (c.fullscreen) gtk_window_fullscreen(data->window);
  std::string url = start_url(c.url);
  webkit_web_view_load_uri(data->webview, url.c_str());
  if (c.visible) gtk_widget_show(win);
  // The returned Window holds only the app handle and the label, never the data.
  return Window(app_, c.label);
}

// ---------------------------------------------------------------------------
// Window requests and queries

bool Window::request(std::function<void(WindowData&)> fn) const {
  // Returns true when the window exists at posting time; fn runs later on the main thread. The
  // closure looks the label up again and does nothing if the window was destroyed in between, so
  // true does not mean fn ran.
  auto core = app_.core();
  if (!core || !core->find_window(label_)) return false;
  std::string label = label_;
  detail::post_main([core, label, fn = std::move(fn)] {
    if (auto w = core->find_window(label)) fn(*w);
  });
  return true;
}

template <class T>
std::optional<T> Window::query(std::function<T(WindowData&)> fn) const {
  auto core = app_.core();
  if (!core) return std::nullopt;
  // On the main thread fn runs directly, because posting and then waiting would block the very
  // loop that must run it.
  if (std::this_thread::get_id() == core->main_thread) {
    auto w = core->find_window(label_);
    if (!w) return std::nullopt;
    return fn(*w);
  }
  // The promise is shared with the closure, so a closure that runs after the caller gave up at the
  // timeout still has a live promise to set.
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto fut = promise->get_future();
  std::string label = label_;
  detail::post_main([core, label, fn = std::move(fn), promise] {
    auto w = core->find_window(label);
    promise->set_value(w ? std::optional<T>(fn(*w)) : std::nullopt);
  });
  // Returns nothing after five seconds without an answer or when the window is gone; the caller
  // cannot tell these apart.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

bool Window::show() const {
  return request([](WindowData& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
bool Window::hide() const {
  return request([](WindowData& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
bool Window::set_focus() const {
  return request([](WindowData& w) { gtk_window_present(w.window); });
}
bool Window::unminimize() const {
  return request([](WindowData& w) { gtk_window_deiconify(w.window); });
}
bool Window::minimize() const {
  return request([](WindowData& w) { gtk_window_iconify(w.window); });
}
bool Window::maximize() const {
  return request([](WindowData& w) { gtk_window_maximize(w.window); });
}
bool Window::unmaximize() const {
  return request([](WindowData& w) { gtk_window_unmaximize(w.window); });
}
bool Window::toggle_maximize() const {
  return request([](WindowData& w) {
    if (gtk_window_is_maximized(w.window))
      gtk_window_unmaximize(w.window);
    else
      gtk_window_maximize(w.window);
  });
}
bool Window::set_fullscreen(bool on) const {
  return request([on](WindowData& w) {
    if (on)
      gtk_window_fullscreen(w.window);
    else
      gtk_window_unfullscreen(w.window);
  });
}
bool Window::close() const {
  // Goes through on_delete so a CloseRequested handler can still prevent the close; destroy()
  // below skips that step.
  return request([](WindowData& w) { on_delete(GTK_WIDGET(w.window), nullptr, &w); });
}
bool Window::destroy() const {
  return request([](WindowData& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}
bool Window::set_theme(std::optional<Theme> theme) const {
  return request([theme](WindowData& w) {
    // The event fires only when a theme is set and differs from the previous one. Clearing the
    // theme falls back to the desktop's default with no event, and apply_theme runs even when
    // nothing changed.
    bool changed = w.theme != theme;
    w.theme = theme;
    apply_theme(w);
    if (changed && theme) {
      WindowEvent ev{WindowEvent::Kind::ThemeChanged};
      ev.theme = *theme;
      emit_window_event(w, ev);
    }
  });
}
bool Window::set_size(double width, double height) const {
  return request([width, height](WindowData& w) {
    // Sizes are in logical units and truncated, so 800.9 becomes 800.
    gtk_window_resize(w.window, static_cast<int>(width), static_cast<int>(height));
  });
}
bool Window::set_position(double x, double y) const {
  return request([x, y](WindowData& w) { gtk_window_move(w.window, static_cast<int>(x), static_cast<int>(y)); });
}
bool Window::set_outer_position(int x, int y) const {
  return request([x, y](WindowData& w) {
    // Takes device pixels and divides them by the scale, using at least 1 so a zero scale cannot
    // divide: x 1920 at scale 2 moves to logical 960.
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
    gtk_window_move(w.window, x / scale, y / scale);
  });
}
bool Window::start_dragging() const {
  return request([](WindowData& w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // Starts the drag at the pointer's current screen position, as if button 1 had been pressed
    // there.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  });
}
bool Window::eval(std::string script) const {
  return request([script = std::move(script)](WindowData& w) {
    // No callback is passed, so the script's result and any error are discarded.
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}
bool Window::navigate(std::string url) const {
  return request([url = std::move(url)](WindowData& w) { webkit_web_view_load_uri(w.webview, url.c_str()); });
}
bool Window::with_webview(std::function<void(WebKitWebView*)> fn) const {
  return request([fn = std::move(fn)](WindowData& w) { fn(w.webview); });
}

// Follows the same pattern as query, without a window: the display is read directly on the main
// thread, or through a posted closure with a five-second wait. Geometry is scaled to device
// pixels, so a 1920x1080 monitor at scale 2 reports 3840x2160.
std::optional<std::vector<Monitor>> AppHandle::monitors() const {
  auto list = [] {
    std::optional<std::vector<Monitor>> out;
    GdkDisplay* display = gdk_display_get_default();
    // No display gives nothing; a display with no monitors gives an empty list.
    if (!display) return out;
    out.emplace();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      int scale = gdk_monitor_get_scale_factor(m);
      out->push_back(Monitor{r.x * scale, r.y * scale, r.width * scale, r.height * scale, static_cast<double>(scale)});
    }
    return out;
  };
  auto core = core_;
  if (!core) return std::nullopt;
  if (std::this_thread::get_id() == core->main_thread) return list();
  auto promise = std::make_shared<std::promise<std::optional<std::vector<Monitor>>>>();
  auto fut = promise->get_future();
  detail::post_main([list, promise] { promise->set_value(list()); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

std::optional<bool> Window::is_fullscreen() const {
  // Reads the flag cached by on_state rather than asking GTK.
  return query<bool>([](WindowData& w) { return w.fullscreen; });
}
std::optional<bool> Window::is_maximized() const {
  // Asks GTK directly, not the cached flag.
  return query<bool>([](WindowData& w) { return static_cast<bool>(gtk_window_is_maximized(w.window)); });
}
std::optional<bool> Window::is_minimized() const {
  return query<bool>([](WindowData& w) { return w.minimized; });
}
std::optional<bool> Window::is_visible() const {
  return query<bool>([](WindowData& w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window))); });
}
std::optional<bool> Window::is_focused() const {
  return query<bool>([](WindowData& w) { return static_cast<bool>(gtk_window_has_toplevel_focus(w.window)); });
}
std::optional<bool> Window::is_decorated() const {
  return query<bool>([](WindowData& w) { return static_cast<bool>(gtk_window_get_decorated(w.window)); });
}
std::optional<bool> Window::is_resizable() const {
  return query<bool>([](WindowData& w) { return static_cast<bool>(gtk_window_get_resizable(w.window)); });
}
std::optional<Window::Size> Window::inner_size() const {
  return query<Size>([](WindowData& w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return Size{width * scale, height * scale};
  });
}
// Once realized, the frame extents include the decorations the window manager adds; before that
// only GTK's own size is known.
std::optional<Window::Size> Window::outer_size() const {
  return query<Size>([](WindowData& w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gw) {
      int width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      return Size{width * scale, height * scale};
    }
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return Size{r.width * scale, r.height * scale};
  });
}
// The GdkWindow's origin in root coordinates, scaled to device pixels; (0, 0) while the window is
// unrealized.
std::optional<Window::Pos> Window::inner_position() const {
  return query<Pos>([](WindowData& w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    int x = 0, y = 0;
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return Pos{x * scale, y * scale};
  });
}
std::optional<Window::Pos> Window::outer_position() const {
  return query<Pos>([](WindowData& w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    return Pos{x * scale, y * scale};
  });
}
std::optional<double> Window::scale_factor() const {
  return query<double>([](WindowData& w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); });
}
std::optional<std::string> Window::title() const {
  return query<std::string>([](WindowData& w) {
    const char* t = gtk_window_get_title(w.window);
    return std::string(t ? t : "");
  });
}
// An explicit theme wins; otherwise GTK's prefer-dark setting decides, so a theme is always
// returned while the window exists.
std::optional<Theme> Window::theme() const {
  return query<Theme>([](WindowData& w) {
    if (w.theme) return *w.theme;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? Theme::Dark : Theme::Light;
  });
}
// Empty when the web view reports no URI.
std::optional<std::string> Window::url() const {
  return query<std::string>([](WindowData& w) {
    const char* u = webkit_web_view_get_uri(w.webview);
    return std::string(u ? u : "");
  });
}

}  // namespace fw
