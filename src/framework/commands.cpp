// The framework's own command families, called by pages as
// "plugin:<family>|<name>". The grant check has run before they are reached.
#include <cstdio>

#include "framework/detail.h"
#include "framework/runtime.h"

namespace fw {
namespace detail {
namespace {

// The string every "plugin:app|framework_version" call resolves with; it is separate from the
// app's own version, which the "plugin:app|version" entry reads from the package info.
constexpr const char* kFrameworkVersion = "1.0.0";

// Describes a monitor for a page. GDK gives geometry in logical units, so position and size are
// multiplied by the integer scale factor: a 1280 by 720 monitor at scale 2 reports 2560 by 1440.
// The name is the monitor's model, or null when GDK reports none.
Json monitor_json(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
              {"scaleFactor", scale}};
}

// Turns an absent window property into JSON null, so a query that the window cannot answer still
// resolves instead of rejecting.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The window a command acts on: the one its `label` argument names, else
// the calling window.
std::optional<Window> target(const AppHandle& app, const Invoke& call) {
  // Starts from the calling window's label. The payload overrides it only when the payload is a
  // JSON object whose "label" is a string, so {"label": 3} or a payload that is not an object acts
  // on the caller.
  std::string label = call.window_label;
  if (auto* j = std::get_if<Json>(&call.payload); j && j->is_object()) {
    auto it = j->find("label");
    if (it != j->end() && it->is_string()) label = it->get<std::string>();
  }
  return app.get_window(label);
}

// Gives a value only when the payload is a JSON object holding a real boolean under `key`. A
// string such as "true", or a number, counts as absent.
std::optional<bool> bool_arg(const Invoke& call, const char* key) {
  if (auto* j = std::get_if<Json>(&call.payload); j && j->is_object()) {
    auto it = j->find(key);
    if (it != j->end() && it->is_boolean()) return it->get<bool>();
  }
  return std::nullopt;
}

using Handler = std::function<void(const AppHandle&, Invoke&)>;

// Resolves with whatever `fn` reports for the target window. `fn` runs only when that window
// exists; otherwise the call is rejected.
void window_query(Invoke& call, const AppHandle& app, const std::function<Json(const Window&)>& fn) {
  auto w = target(app, call);
  if (!w) {
    call.resolver.reject("window not found");
    return;
  }
  call.resolver.resolve(fn(*w));
}

// Resolves with null when the action returns true. When the action returns false, the call gets
// the same rejection as a window that does not exist.
void window_request(Invoke& call, const AppHandle& app, const std::function<bool(const Window&)>& fn) {
  auto w = target(app, call);
  if (!w || !fn(*w)) {
    call.resolver.reject("window not found");
    return;
  }
  call.resolver.resolve(nullptr);
}

// Works like window_request, but always on the calling window: any label in the payload is
// ignored.
void own_window_request(Invoke& call, const AppHandle& app, const std::function<bool(const Window&)>& fn) {
  auto w = app.get_window(call.window_label);
  if (!w || !fn(*w)) {
    call.resolver.reject("window not found");
    return;
  }
  call.resolver.resolve(nullptr);
}

// The table is built on the first call and shared by every later call. Keys are the full command
// strings that pages send.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const auto* table = new std::map<std::string, Handler, std::less<>>{
      {"plugin:app|version", [](const AppHandle& a, Invoke& c) { c.resolver.resolve(a.package_info().version.to_string()); }},
      {"plugin:app|name", [](const AppHandle& a, Invoke& c) { c.resolver.resolve(a.package_info().name); }},
      {"plugin:app|identifier", [](const AppHandle& a, Invoke& c) { c.resolver.resolve(a.config().identifier); }},
      {"plugin:app|framework_version", [](const AppHandle&, Invoke& c) { c.resolver.resolve(kFrameworkVersion); }},
      {"plugin:app|supports_multiple_windows", [](const AppHandle&, Invoke& c) { c.resolver.resolve(true); }},
      {"plugin:window|is_fullscreen",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_fullscreen()); }); }},
      {"plugin:window|is_maximized",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_maximized()); }); }},
      {"plugin:window|is_minimized",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_minimized()); }); }},
      {"plugin:window|is_visible",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_visible()); }); }},
      {"plugin:window|is_focused",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_focused()); }); }},
      {"plugin:window|is_decorated",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_decorated()); }); }},
      {"plugin:window|is_resizable",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.is_resizable()); }); }},
      {"plugin:window|inner_size", [](const AppHandle& a, Invoke& c) {
         // An absent size resolves as null, not as a rejection.
         window_query(c, a, [](const Window& w) {
           auto s = w.inner_size();
           return s ? Json{{"width", s->width}, {"height", s->height}} : Json(nullptr);
         });
       }},
      {"plugin:window|outer_size", [](const AppHandle& a, Invoke& c) {
         window_query(c, a, [](const Window& w) {
           auto s = w.outer_size();
           return s ? Json{{"width", s->width}, {"height", s->height}} : Json(nullptr);
         });
       }},
      {"plugin:window|inner_position", [](const AppHandle& a, Invoke& c) {
         window_query(c, a, [](const Window& w) {
           auto p = w.inner_position();
           return p ? Json{{"x", p->x}, {"y", p->y}} : Json(nullptr);
         });
       }},
      {"plugin:window|outer_position", [](const AppHandle& a, Invoke& c) {
         window_query(c, a, [](const Window& w) {
           auto p = w.outer_position();
           return p ? Json{{"x", p->x}, {"y", p->y}} : Json(nullptr);
         });
       }},
      {"plugin:window|scale_factor",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.scale_factor()); }); }},
      {"plugin:window|title",
       [](const AppHandle& a, Invoke& c) { window_query(c, a, [](const Window& w) { return opt(w.title()); }); }},
      {"plugin:window|theme", [](const AppHandle& a, Invoke& c) {
         // Any theme other than Dark is reported as "light".
         window_query(c, a, [](const Window& w) {
           auto t = w.theme();
           return t ? Json(*t == Theme::Dark ? "dark" : "light") : Json(nullptr);
         });
       }},
      {"plugin:window|get_all_windows", [](const AppHandle& a, Invoke& c) { c.resolver.resolve(a.window_labels()); }},
      {"plugin:window|set_fullscreen", [](const AppHandle& a, Invoke& c) {
         // The argument is checked before the window is looked up, so a bad argument is reported
         // even when the window is missing.
         auto v = bool_arg(c, "value");
         if (!v) {
           c.resolver.reject("invalid args `value` for command `set_fullscreen`: expected a boolean");
           return;
         }
         window_request(c, a, [on = *v](const Window& w) { return w.set_fullscreen(on); });
       }},
      {"plugin:window|minimize",
       [](const AppHandle& a, Invoke& c) { window_request(c, a, [](const Window& w) { return w.minimize(); }); }},
      {"plugin:window|toggle_maximize",
       [](const AppHandle& a, Invoke& c) { window_request(c, a, [](const Window& w) { return w.toggle_maximize(); }); }},
      // The drag-region commands act on the window whose page sent them,
      // whatever window the arguments name: they are granted to every window.
      {"plugin:window|internal_toggle_maximize",
       [](const AppHandle& a, Invoke& c) {
         // drag_script sends this on the second press of a double click inside a drag region.
         own_window_request(c, a, [](const Window& w) { return w.toggle_maximize(); });
       }},
      {"plugin:window|close",
       [](const AppHandle& a, Invoke& c) { window_request(c, a, [](const Window& w) { return w.close(); }); }},
      {"plugin:window|start_dragging",
       [](const AppHandle& a, Invoke& c) {
         // drag_script sends this on a single press of the main button inside a drag region.
         own_window_request(c, a, [](const Window& w) { return w.start_dragging(); });
       }},
      {"plugin:window|primary_monitor", [](const AppHandle&, Invoke& c) {
         // Falls back to the first monitor when the display names no primary one. The result is
         // null only when there is no monitor at all.
         GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
         if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
         c.resolver.resolve(m ? monitor_json(m) : Json(nullptr));
       }},
      {"plugin:window|available_monitors", [](const AppHandle&, Invoke& c) {
         // Gives an empty array when the display has no monitors; otherwise the monitors come in
         // the order of GDK's indices.
         Json out = Json::array();
         GdkDisplay* d = gdk_display_get_default();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         c.resolver.resolve(out);
       }},
      {"plugin:window|cursor_position", [](const AppHandle&, Invoke& c) {
         // The position stays (0, 0) when there is no default seat or no pointer on it.
         GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
         int x = 0, y = 0;
         if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
         c.resolver.resolve(Json{{"x", x}, {"y", y}});
       }},
      {"plugin:webview|print", [](const AppHandle& a, Invoke& c) {
         // Prints the calling window's page only; a label in the payload is not consulted.
         auto w = a.get_window(c.window_label);
         if (!w) {
           c.resolver.reject("window not found");
           return;
         }
         w->with_webview([](WebKitWebView* view) {
           WebKitPrintOperation* op = webkit_print_operation_new(view);
           // The dialog is parented to the view's toplevel when that is a GtkWindow; otherwise it
           // has no parent.
           GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
           webkit_print_operation_run_dialog(op, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
           g_object_unref(op);
         });
         // Resolves with null however the dialog ends; the outcome of the print operation is not
         // passed to the page.
         c.resolver.resolve(nullptr);
       }},
  };
  return *table;
}

}  // namespace

// Looks up the command by its full name. An unknown name is rejected; a known one runs with a
// handle built from `core` and settles the call through its resolver.
void dispatch_framework_command(const std::shared_ptr<AppCore>& core, Invoke&& call) {
  AppHandle app(core);
  auto it = handlers().find(call.command);
  if (it == handlers().end()) {
    // Granted, but nothing on this platform carries it out.
    call.resolver.reject("Command " + call.command + " is not available on this platform");
    return;
  }
  it->second(app, call);
}

// The script reacts to a press of the main mouse button inside a data-drag-region element, unless
// the press lands on an interactive element within that region. It then cancels the default action
// and invokes start_dragging, or internal_toggle_maximize when the press is the second of a double
// click (detail 2). It does nothing until window.__WEBVIEW_BRIDGE__ exists, listens in the capture
// phase and ignores failed invocations.
const char* drag_script() {
  return R"JS((function () {
  // Elements marked data-drag-region move the window; a double press
  // toggles maximise. Presses on interactive elements inside are left alone.
  const interactive = 'a,button,input,select,textarea,label,summary,[role=button],[contenteditable=""],[contenteditable=true]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !window.__WEBVIEW_BRIDGE__) return;
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    const region = t.closest('[data-drag-region]');
    if (!region) return;
    const hit = t.closest(interactive);
    if (hit && region.contains(hit)) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    window.__WEBVIEW_BRIDGE__.invoke(cmd).catch(() => {});
  }, true);
})();)JS";
}

}  // namespace detail
}  // namespace fw
