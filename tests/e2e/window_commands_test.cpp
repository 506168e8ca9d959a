// The framework's window commands and the two frame commands in the real
// shell, checked against what the X server and the window manager show:
// full screen and minimized states, the theme variant, a drag on a widget's
// header, and the grant check for widget windows and remote pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <regex>
#include <thread>

#include "support/http_server.h"
#include "support/shell_probe.h"

// Last: the X headers define macros (None, Bool, Status) that clash with
// names in the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <signal.h>

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

// The X window of `label`'s top level, once it is mapped; empty otherwise.
std::string xid_of(ShellProbe& p, const std::string& label) {
  std::string id;
  eventually(
      [&] {
        auto w = p.app().get_window(label);
        if (!w) return false;
        auto done = std::make_shared<std::promise<unsigned long>>();
        auto got = done->get_future();
        if (!w->with_webview([done](WebKitWebView* view) {
              GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
              GdkWindow* gw = gtk_widget_get_window(top);
              bool mapped = gw && gtk_widget_get_mapped(top) && GDK_IS_X11_WINDOW(gw);
              done->set_value(mapped ? gdk_x11_window_get_xid(gw) : 0);
            }))
          return false;
        if (got.wait_for(5s) != std::future_status::ready) return false;
        unsigned long xid = got.get();
        if (xid == 0) return false;
        id = std::to_string(xid);
        // Managed by the window manager.
        return run({"xprop", "-id", id, "WM_STATE"}).out.find("Normal") != std::string::npos;
      },
      15s);
  return id;
}

std::string xprop(const std::string& id, const std::string& property) { return run({"xprop", "-id", id, property}).out; }

bool x_fullscreen(const std::string& id) {
  return xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

// "dark", "light", or "none" when the window carries no variant.
std::string theme_variant(const std::string& id) {
  static const std::regex value(R"re(_GTK_THEME_VARIANT\(UTF8_STRING\) = "([^"]*)")re");
  std::smatch m;
  std::string out = xprop(id, "_GTK_THEME_VARIANT");
  return std::regex_search(out, m, value) ? m[1].str() : "none";
}

// A private X server of the test's own, on which the test announces what a
// compositing desktop announces (a compositing manager, and a window manager
// that takes frame extents from its clients), so that GTK draws every
// decorated window's title bar itself, as it does under Wayland. Nothing
// else runs on it: no window manager moves or frames the windows.
class ToolkitDrawnTitleBars {
 public:
  ToolkitDrawnTitleBars()
      : xvfb_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) {
    if (!eventually([&] { return xvfb_.stdout_text().find('\n') != std::string::npos; }, 10s)) return;
    std::string out = xvfb_.stdout_text();
    name_ = ":" + out.substr(0, out.find('\n'));
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) return;
    ::Window root = DefaultRootWindow(dpy_);
    ::Window check = XCreateSimpleWindow(dpy_, root, -1, -1, 1, 1, 0, 0, 0);
    auto atom = [&](const char* n) { return XInternAtom(dpy_, n, False); };
    for (::Window on : {root, check})
      XChangeProperty(dpy_, on, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&check), 1);
    Atom supported[] = {atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_SUPPORTED"), atom("_GTK_FRAME_EXTENTS")};
    XChangeProperty(dpy_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 3);
    XSetSelectionOwner(dpy_, atom("_NET_WM_CM_S0"), check, CurrentTime);
    XSync(dpy_, False);
  }
  ~ToolkitDrawnTitleBars() {
    if (dpy_) XCloseDisplay(dpy_);
    xvfb_.signal(SIGTERM);
    xvfb_.wait(5s);
  }
  // The DISPLAY value, or empty when the server could not be set up.
  std::string display() const { return dpy_ ? name_ : std::string(); }

 private:
  Process xvfb_;
  std::string name_;
  Display* dpy_ = nullptr;
};

// The title bar that GTK draws itself (under Wayland always; on X11 with
// GTK_CSD=1): "dark" or "light" by the mean brightness of what it paints,
// "none" when the window has no such title bar.
std::string drawn_title_bar(ShellProbe& p, const std::string& label) {
  auto w = p.app().get_window(label);
  if (!w) return "gone";
  auto done = std::make_shared<std::promise<std::string>>();
  auto got = done->get_future();
  bool posted = w->with_webview([done](WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* bar = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(top),
        +[](GtkWidget* child, gpointer out) {
          if (gtk_style_context_has_class(gtk_widget_get_style_context(child), "titlebar"))
            *static_cast<GtkWidget**>(out) = child;
        },
        &bar);
    if (!bar || !gtk_widget_get_mapped(bar)) return done->set_value("none");
    int width = gtk_widget_get_allocated_width(bar), height = gtk_widget_get_allocated_height(bar);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(bar, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    double sum = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint32_t px;
        std::memcpy(&px, data + y * stride + x * 4, 4);
        sum += 0.2126 * ((px >> 16) & 0xff) + 0.7152 * ((px >> 8) & 0xff) + 0.0722 * (px & 0xff);
      }
    cairo_surface_destroy(surface);
    double mean = width * height > 0 ? sum / (255.0 * width * height) : 0;
    done->set_value(mean < 0.35 ? "dark" : mean > 0.65 ? "light" : "between " + std::to_string(mean));
  });
  if (!posted) return "gone";
  if (got.wait_for(5s) != std::future_status::ready) return "no answer";
  return got.get();
}

// "Normal", "Iconic", ... from WM_STATE.
std::string wm_state(const std::string& id) {
  static const std::regex state(R"re(window state: (\w+))re");
  std::smatch m;
  std::string out = xprop(id, "WM_STATE");
  return std::regex_search(out, m, state) ? m[1].str() : "none";
}

struct Point {
  int x = 0, y = 0;
};

std::optional<Point> position(const std::string& id) {
  static const std::regex pos(R"re(Position: (-?\d+),(-?\d+))re");
  std::smatch m;
  std::string out = run({"xdotool", "getwindowgeometry", id}).out;
  if (!std::regex_search(out, m, pos)) return std::nullopt;
  return Point{std::stoi(m[1].str()), std::stoi(m[2].str())};
}

// `command` with `args` from the page of `label`, answered as {"ok": …} or
// {"err": …}, compacted to one line.
std::string call(ShellProbe& p, const std::string& label, const std::string& command, const Json& args = Json::object()) {
  return p.invoke(label, command, args).dump();
}

// The rejection text of an answer up to its first ": " (the argument and
// command it names), or the whole answer when it was not rejected.
std::string rejection(const Json& answer) {
  if (!answer.contains("err") || !answer["err"].is_string()) return "accepted " + answer.dump();
  std::string text = answer["err"].get<std::string>();
  return "rejected: " + text.substr(0, text.find(": "));
}

// Polls a boolean query command until it answers `want`.
bool query_until(ShellProbe& p, const std::string& label, const std::string& command, bool want) {
  Json expected{{"ok", want}};
  return eventually([&] { return p.invoke(label, command, {{"label", "main"}}) == expected; }, 10s);
}

TEST(WindowCommands, MainWindowStatesAndTheme) {
  auto run_result = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    std::string id = xid_of(p, "main");
    if (id.empty()) return p.report("main window not mapped");

    p.report("version " + call(p, "main", "plugin:app|version"));
    p.report("snap " + call(p, "main", "show_snap_layouts"));
    p.report("nosuch " + call(p, "main", "plugin:nosuch|x"));

    // The theme variant follows the last request; a bad colour changes nothing.
    Json black = Json::array({0, 0, 0});
    p.report("dark " + call(p, "main", "set_title_bar_colors", {{"caption", black}, {"text", black}, {"dark", true}}));
    eventually([&] { return theme_variant(id) == "dark"; }, 5s);
    p.report("variant " + theme_variant(id));
    p.report("light " + call(p, "main", "set_title_bar_colors", {{"caption", black}, {"text", black}, {"dark", false}}));
    eventually([&] { return theme_variant(id) == "light"; }, 5s);
    p.report("variant " + theme_variant(id));
    Json bad_caption = Json::array({256, 0, 0});
    p.report("256 " + rejection(p.invoke("main", "set_title_bar_colors",
                                         {{"caption", bad_caption}, {"text", black}, {"dark", true}})));
    Json short_text = Json::array({0, 0});
    p.report("pair " + rejection(p.invoke("main", "set_title_bar_colors",
                                          {{"caption", black}, {"text", short_text}, {"dark", true}})));
    std::this_thread::sleep_for(300ms);
    p.report("variant " + theme_variant(id));

    // Full screen: the page's query and the window manager agree.
    p.report("is_fullscreen " + call(p, "main", "plugin:window|is_fullscreen", {{"label", "main"}}));
    p.report("x11 fullscreen " + std::string(x_fullscreen(id) ? "yes" : "no"));
    p.report("set on " + call(p, "main", "plugin:window|set_fullscreen", {{"label", "main"}, {"value", true}}));
    bool x_on = eventually([&] { return x_fullscreen(id); }, 10s);
    bool q_on = query_until(p, "main", "plugin:window|is_fullscreen", true);
    p.report(std::string("on: x11 ") + (x_on ? "yes" : "no") + ", query " + (q_on ? "true" : "false"));
    p.report("set off " + call(p, "main", "plugin:window|set_fullscreen", {{"label", "main"}, {"value", false}}));
    bool x_off = eventually([&] { return !x_fullscreen(id); }, 10s);
    bool q_off = query_until(p, "main", "plugin:window|is_fullscreen", false);
    p.report(std::string("off: x11 ") + (x_off ? "no" : "yes") + ", query " + (q_off ? "false" : "true"));
    p.report("set text " + call(p, "main", "plugin:window|set_fullscreen", {{"label", "main"}, {"value", "yes"}}));
    std::this_thread::sleep_for(300ms);
    p.report("x11 fullscreen " + std::string(x_fullscreen(id) ? "yes" : "no"));
  });
  ASSERT_TRUE(run_result.status.exited) << run_result.err;
  const std::vector<std::string> want = {
      R"(version {"ok":"0.8.0"})",
      R"(snap {"ok":null})",
      R"(nosuch {"err":"Command plugin:nosuch|x not allowed by ACL"})",
      R"(dark {"ok":null})",
      "variant dark",
      R"(light {"ok":null})",
      "variant light",
      "256 rejected: invalid args `caption` for command `set_title_bar_colors`",
      "pair rejected: invalid args `text` for command `set_title_bar_colors`",
      "variant light",
      R"(is_fullscreen {"ok":false})",
      "x11 fullscreen no",
      R"(set on {"ok":null})",
      "on: x11 yes, query true",
      R"(set off {"ok":null})",
      "off: x11 no, query false",
      R"(set text {"err":"invalid args `value` for command `set_fullscreen`: expected a boolean"})",
      "x11 fullscreen no",
  };
  EXPECT_EQ(run_result.lines, want) << run_result.err;
}

// Builds the focus widget's window the way the widgets module does, on the
// main thread; an error text when that fails.
std::string open_focus_widget(ShellProbe& p) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto got = done->get_future();
  fw::AppHandle app = p.app();
  app.post([app, done] {
    fw::WindowConfig c;
    c.label = "widget-focus";
    c.title = "Focus";
    c.url = fw::StartAddress::app("index.html");
    c.decorations = false;
    c.width = 360;
    c.height = 260;
    c.x = 300;
    c.y = 200;
    auto built = fw::WindowBuilder(app, c).initialization_script("window.__DESKTOP_WIDGET__ = \"focus\";").build();
    auto* err = std::get_if<std::string>(&built);
    done->set_value(err ? *err : std::string());
  });
  if (got.wait_for(10s) != std::future_status::ready) return "no answer";
  return got.get();
}

// A point of the page's drag region that a press reaches directly (not an
// interactive element inside it). When the page has none, a test header is
// added at the top.
constexpr const char* kDragPoint = R"JS(
  const interactive = 'a,button,input,select,textarea,label,summary,[role=button],[contenteditable=""],[contenteditable=true]';
  const free = (el) => el && el.closest('[data-drag-region]') && !el.closest(interactive);
  for (const region of document.querySelectorAll('[data-drag-region]')) {
    const b = region.getBoundingClientRect();
    if (b.width < 8 || b.height < 8) continue;
    for (const [fx, fy] of [[0.5, 0.5], [0.1, 0.5], [0.9, 0.5], [0.5, 0.2]]) {
      const x = Math.round(b.left + b.width * fx), y = Math.round(b.top + b.height * fy);
      if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
      if (free(document.elementFromPoint(x, y))) return { x, y, from: 'page' };
    }
  }
  const header = document.createElement('div');
  header.setAttribute('data-drag-region', '');
  header.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:48px;z-index:2147483647;background:#888';
  document.body.append(header);
  return { x: 60, y: 24, from: 'test' };
)JS";

TEST(WindowCommands, WidgetWindowGrantsDragAndMinimize) {
  auto run_result = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    std::string made = open_focus_widget(p);
    if (!made.empty()) return p.report("widget not built: " + made);
    if (!p.wait_page("widget-focus")) return p.report("widget page did not load");
    std::string main_id = xid_of(p, "main");
    std::string widget_id = xid_of(p, "widget-focus");
    if (main_id.empty() || widget_id.empty()) return p.report("windows not mapped");
    p.report("widget global " + p.js("widget-focus", "return window.__DESKTOP_WIDGET__ ?? null;").value_or("none").dump());

    // The calling window counts, not the window the arguments name.
    p.report("widget minimize " + call(p, "widget-focus", "plugin:window|minimize", {{"label", "main"}}));
    p.report("widget minimize self " + call(p, "widget-focus", "plugin:window|minimize"));
    p.report("widget close " + call(p, "widget-focus", "plugin:window|close", {{"label", "main"}}));
    p.report("widget is_maximized " + call(p, "widget-focus", "plugin:window|is_maximized", {{"label", "main"}}));
    p.report("widget version " + call(p, "widget-focus", "plugin:app|version"));
    std::this_thread::sleep_for(300ms);
    p.report("main " + wm_state(main_id) + ", widget " + wm_state(widget_id));

    // The theme request from a widget sets the widget's own window.
    Json black = Json::array({0, 0, 0});
    call(p, "main", "set_title_bar_colors", {{"caption", black}, {"text", black}, {"dark", false}});
    p.report("widget dark " +
             call(p, "widget-focus", "set_title_bar_colors", {{"caption", black}, {"text", black}, {"dark", true}}));
    eventually([&] { return theme_variant(widget_id) == "dark"; }, 5s);
    p.report("variants main " + theme_variant(main_id) + ", widget " + theme_variant(widget_id));

    // A press on the header and a drag move the frameless window.
    auto point = p.js("widget-focus", kDragPoint);
    if (!point || !point->contains("x")) return p.report("no drag point: " + (point ? point->dump() : "none"));
    std::fprintf(stderr, "drag region from the %s at %s\n", (*point)["from"].get<std::string>().c_str(),
                 point->dump().c_str());
    p.js("widget-focus",
         "window.__presses = 0; document.addEventListener('mousedown', () => window.__presses++, true); return 1;");
    std::string x = std::to_string((*point)["x"].get<int>()), y = std::to_string((*point)["y"].get<int>());
    // Other programs' windows on the same display may cover the widget: it
    // is raised first, and a press that did not reach its page is tried
    // again. A press that reached it and did not move the window fails.
    bool reached = false, moved = false;
    for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
      run({"xdotool", "windowraise", widget_id});
      std::this_thread::sleep_for(200ms);
      auto before = position(widget_id);
      // The pause after the press lets the page's request reach the shell
      // and the window manager take over the pointer before it moves.
      run({"xdotool", "mousemove", "--window", widget_id, x, y, "mousedown", "1", "sleep", "0.6",
           "mousemove_relative", "--", "40", "30", "sleep", "0.1", "mousemove_relative", "--", "40", "30", "sleep",
           "0.1", "mousemove_relative", "--", "40", "30", "sleep", "0.3", "mouseup", "1"});
      reached = p.js("widget-focus", "return window.__presses;").value_or(Json(0)) != Json(0);
      if (!reached) {
        std::fprintf(stderr, "drag attempt %d: the press did not reach the widget\n", attempt + 1);
        continue;
      }
      std::optional<Point> after;
      moved = eventually(
          [&] {
            after = position(widget_id);
            return before && after && after->x - before->x >= 60 && after->y - before->y >= 45;
          },
          5s);
      if (!moved)
        std::fprintf(stderr, "before %d,%d after %d,%d\n", before ? before->x : -1, before ? before->y : -1,
                     after ? after->x : -1, after ? after->y : -1);
    }
    p.report(std::string("press reached the widget ") + (reached ? "yes" : "no"));
    p.report(std::string("dragged ") + (moved ? "yes" : "no"));

    // From the main window, minimize works, and the widget sees it.
    p.report("main minimize " + call(p, "main", "plugin:window|minimize", {{"label", "main"}}));
    eventually([&] { return wm_state(main_id) == "Iconic"; }, 10s);
    p.report("main " + wm_state(main_id));
    bool seen = query_until(p, "widget-focus", "plugin:window|is_minimized", true);
    p.report(std::string("widget sees minimized ") + (seen ? "true" : "false"));
  });
  ASSERT_TRUE(run_result.status.exited) << run_result.err;
  const std::vector<std::string> want = {
      R"(widget global "focus")",
      R"(widget minimize {"err":"Command plugin:window|minimize not allowed by ACL"})",
      R"(widget minimize self {"err":"Command plugin:window|minimize not allowed by ACL"})",
      R"(widget close {"err":"Command plugin:window|close not allowed by ACL"})",
      R"(widget is_maximized {"ok":false})",
      R"(widget version {"ok":"0.8.0"})",
      "main Normal, widget Normal",
      R"(widget dark {"ok":null})",
      "variants main light, widget dark",
      "press reached the widget yes",
      "dragged yes",
      R"(main minimize {"ok":null})",
      "main Iconic",
      "widget sees minimized true",
  };
  EXPECT_EQ(run_result.lines, want) << run_result.err;
}

// Title bars drawn by GTK itself, as under Wayland, on a desktop whose theme
// is dark: each window's bar follows its own last request, and a window that
// made none keeps the desktop's.
TEST(WindowCommands, TitleBarDrawnByTheToolkitFollowsTheTheme) {
  ToolkitDrawnTitleBars desktop;
  ASSERT_FALSE(desktop.display().empty());
  ShellOptions opts;
  opts.env["DISPLAY"] = desktop.display();
  opts.env["GTK_CSD"] = "1";
  opts.env["GTK_THEME"] = "Adwaita:dark";
  auto run_result = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        // A second decorated window whose page asks for no theme.
        auto built = std::make_shared<std::promise<std::string>>();
        auto got = built->get_future();
        fw::AppHandle app = p.app();
        app.post([app, built] {
          fw::WindowConfig c;
          c.label = "other";
          c.title = "Other";
          c.url = fw::StartAddress::external("about:blank");
          auto w = fw::WindowBuilder(app, c).build();
          auto* err = std::get_if<std::string>(&w);
          built->set_value(err ? *err : std::string());
        });
        if (got.wait_for(10s) != std::future_status::ready || !got.get().empty())
          return p.report("second window not built");

        auto settle = [&](const std::string& label, const std::string& want) {
          eventually([&] { return drawn_title_bar(p, label) == want; }, 10s);
          return label + " " + drawn_title_bar(p, label);
        };
        // The page reported its light theme when it loaded.
        p.report("loaded: " + settle("main", "light") + ", " + settle("other", "dark"));
        Json white = Json::array({255, 255, 255});
        p.report("dark " + call(p, "main", "set_title_bar_colors", {{"caption", white}, {"text", white}, {"dark", true}}));
        p.report("after dark: " + settle("main", "dark") + ", " + settle("other", "dark"));
        p.report("light " + call(p, "main", "set_title_bar_colors", {{"caption", white}, {"text", white}, {"dark", false}}));
        p.report("after light: " + settle("main", "light") + ", " + settle("other", "dark"));
        // The framework's query agrees with what is drawn.
        p.report("query " + call(p, "main", "plugin:window|theme", {{"label", "main"}}));
      },
      opts);
  ASSERT_TRUE(run_result.status.exited) << run_result.err;
  const std::vector<std::string> want = {
      "loaded: main light, other dark",
      R"(dark {"ok":null})",
      "after dark: main dark, other dark",
      R"(light {"ok":null})",
      "after light: main light, other dark",
      R"(query {"ok":"light"})",
  };
  EXPECT_EQ(run_result.lines, want) << run_result.err;
}

TEST(WindowCommands, RemotePageIsRefusedFrameworkAndShellCommands) {
  auto run_result = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    LoopbackPage page("<!doctype html><html><head><title>elsewhere</title></head><body>elsewhere</body></html>");
    p.app().get_window("main")->navigate(page.url());
    std::string origin = "http://127.0.0.1:" + std::to_string(page.port());
    if (!p.wait_js("main", "return location.origin === " + Json(origin).dump() + " && document.readyState === 'complete';"))
      return p.report("loopback page did not load");
    p.report("version " + call(p, "main", "plugin:app|version"));
    p.report("is_fullscreen " + call(p, "main", "plugin:window|is_fullscreen", {{"label", "main"}}));
    p.report("snap " + call(p, "main", "show_snap_layouts"));
    Json black = Json::array({0, 0, 0});
    p.report("colours " + call(p, "main", "set_title_bar_colors", {{"caption", black}, {"text", black}, {"dark", true}}));
  });
  ASSERT_TRUE(run_result.status.exited) << run_result.err;
  const std::vector<std::string> want = {
      R"(version {"err":"Command plugin:app|version not allowed by ACL"})",
      R"(is_fullscreen {"err":"Command plugin:window|is_fullscreen not allowed by ACL"})",
      R"(snap {"err":"Command show_snap_layouts not allowed by ACL"})",
      R"(colours {"err":"Command set_title_bar_colors not allowed by ACL"})",
  };
  EXPECT_EQ(run_result.lines, want) << run_result.err;
}

}  // namespace
