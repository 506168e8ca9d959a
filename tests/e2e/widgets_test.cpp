// The desktop widgets in the real shell under the X server and its window
// manager: switched from the tray's menu over D-Bus (through a fake
// StatusNotifierWatcher, as a desktop panel would), moved with xdotool, their
// places read back from the real file, and reopened by a second start.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/bus.h"
#include "support/shell_probe.h"
#include "tray/tray.h"
#include "widgets/widgets.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The check marks of the "Desktop widgets" submenu, as "Today=0 ..." text.
std::string marks() {
  // Parsed without throwing. Anything but an object, such as a failed parse, reports "no layout".
  auto layout = fw::Json::parse(tray_client({"layout"}), nullptr, false);
  if (!layout.is_object()) return "no layout";
  std::string out;
  for (const auto& node : layout["children"]) {
    if (node.value("label", "") != "Desktop widgets") continue;
    // Each item becomes label=state, separated by spaces. A missing label shows "?" and a missing
    // toggle-state shows -1, so gaps stay visible, e.g. "Today=0 Habits today=0 Focus=1".
    for (const auto& item : node["children"])
      out += (out.empty() ? "" : " ") + item.value("label", "?") + "=" + std::to_string(item.value("toggle-state", -1));
  }
  return out;
}

std::string widget_file(const std::string& home) {
  return home + "/config/app.kestrune/desktop-widgets.json";
}

// Empty when the file does not yield a Saved.
std::optional<kestrune::widgets::Saved> saved_in(const std::string& home) {
  return kestrune::widgets::from_text(read_file(widget_file(home)));
}

// True only when the file parses and its shown list holds id.
bool lists(const std::string& home, const std::string& id) {
  auto s = saved_in(home);
  return s && std::find(s->shown.begin(), s->shown.end(), id) != s->shown.end();
}

// The X window of a window, asked on the main thread.
unsigned long xid_of(ShellProbe& p, const std::string& label) {
  auto window = p.app().get_window(label);
  if (!window) return 0;
  // The promise is held by shared_ptr because the callback captures it by value: it stays alive if
  // the callback runs after the 10 s wait below has given up.
  auto done = std::make_shared<std::promise<unsigned long>>();
  auto fut = done->get_future();
  // Returns 0 when there is no window, when the callback cannot be queued, when the window is not
  // an X11 window, or on timeout.
  if (!window->with_webview([done](WebKitWebView* view) {
        GdkWindow* gw = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
        done->set_value(gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_window_get_xid(gw) : 0);
      }))
    return 0;
  return fut.wait_for(10s) == std::future_status::ready ? fut.get() : 0;
}

std::string x_state(unsigned long xid) {
  // The raw xprop text; callers search it for atom names.
  auto r = run({"xprop", "-id", std::to_string(xid), "_NET_WM_STATE"});
  return r.out;
}

bool has_window(ShellProbe& p, const std::string& label) { return p.app().get_window(label).has_value(); }

class Widgets : public ::testing::Test {
 protected:
  // Every test starts with a fresh watcher, so no tray item from an earlier shell is known.
  void SetUp() override { start_watcher(); }

  // A fresh watcher, which knows only the items registered from now on.
  void start_watcher() {
    // The previous watcher is dropped before the new one is made, so at most one watcher Process
    // is held at a time.
    watcher_.reset();
    watcher_ = std::make_unique<Process>(std::vector<std::string>{kPython, tray_watcher_script()},
                                         std::map<std::string, std::optional<std::string>>{
                                             {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    ASSERT_TRUE(bus_.wait_for_name("org.kde.StatusNotifierWatcher")) << watcher_->stderr_text();
  }

  // Shared options for the widget tests: the fixture's bus and home, and a 120 s limit.
  // keep_running is passed through; the first test sets it and quits the shell itself with
  // quit_app.
  ShellRun run_widgets(const std::function<void(ShellProbe&)>& probe, bool keep_running = false) {
    ShellOptions options;
    options.session_bus = bus_.address();
    options.home = home_.path();
    options.keep_running = keep_running;
    options.limit = 120s;
    return run_shell(probe, options);
  }

  TempDir home_;
  PrivateBus bus_;
  std::unique_ptr<Process> watcher_;
};

}  // namespace

// Ticking "Focus" opens its window; a move lands in the file; after a quit
// and a new start the widget is back where it was, ticked; unticking closes
// it and keeps its place.
TEST_F(Widgets, FocusOpensFromTheTrayAndComesBackWhereItWasMoved) {
  const std::string home = home_.path();
  auto first = run_widgets(
      [home](ShellProbe& p) {
        // The home starts empty, so every mark should be 0.
        p.report("marks before " + marks());
        p.report("click " + tray_client({"click", "Focus"}));
        // A widget's window label is "widget-" followed by its kind id, as the setup test builds
        // it.
        if (!eventually([&] { return has_window(p, "widget-focus"); }, 10s)) return p.report("no widget window");
        if (!p.wait_page("widget-focus")) return p.report("widget page did not load");
        auto global = p.js("widget-focus", "return window.__DESKTOP_WIDGET__ === 'focus';");
        p.report("global " + (global ? global->dump() : "none"));
        auto window = *p.app().get_window("widget-focus");
        auto size = window.inner_size();
        p.report("inner " + (size ? std::to_string(size->width) + "x" + std::to_string(size->height) : "none"));
        p.report(std::string("decorated ") + (window.is_decorated().value_or(true) ? "yes" : "no"));
        p.report("title " + window.title().value_or(""));
        unsigned long xid = xid_of(p, "widget-focus");
        std::string state;
        // The window manager sets the state some time after mapping, so xprop is polled. The last
        // text read serves both the "below" and the "skip taskbar" reports.
        eventually(
            [&] {
              state = x_state(xid);
              return state.find("_NET_WM_STATE_BELOW") != std::string::npos;
            },
            10s);
        p.report(std::string("below ") + (state.find("_NET_WM_STATE_BELOW") != std::string::npos ? "yes" : "no"));
        p.report(std::string("skip taskbar ") +
                 (state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos ? "yes" : "no"));
        p.report("marks open " + marks());
        p.report(std::string("listed ") + (eventually([&] { return lists(home, "focus"); }, 10s) ? "yes" : "no"));

        // Moves the X window itself, as a user's drag would, then waits for the shell to see the
        // new outer position.
        run({"xdotool", "windowmove", std::to_string(xid), "400", "300"});
        bool moved = eventually(
            [&] {
              auto pos = window.outer_position();
              return pos && pos->x == 400 && pos->y == 300;
            },
            10s);
        p.report(std::string("moved ") + (moved ? "yes" : "no"));
        // Timed from the moment the move is seen. The save must take at least 450 ms, showing that
        // it waits for moves to go quiet.
        auto start = std::chrono::steady_clock::now();
        bool saved = eventually(
            [&] {
              auto s = saved_in(home);
              return s && s->places.count("focus") && s->places["focus"].x == 400 && s->places["focus"].y == 300;
            },
            20s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        p.report(std::string("place saved ") + (saved ? "yes" : "no"));
        // Not before one quiet period has passed.
        p.report(std::string("after the quiet period ") + (took >= 450ms ? "yes" : "no: " + std::to_string(took.count())));
        // Quits through the main window's command rather than closing the widget, so the widget is
        // destroyed without a close request.
        p.invoke("main", "quit_app");
      },
      true);
  ASSERT_TRUE(first.status.exited) << first.err;
  EXPECT_EQ(first.status.code, 0) << first.err;
  auto lines = ::testing::PrintToString(first.lines);
  EXPECT_TRUE(first.has("marks before Today=0 Habits today=0 Focus=0")) << lines;
  EXPECT_TRUE(first.has("global true")) << lines;
  EXPECT_TRUE(first.has("inner 300x340")) << lines;
  EXPECT_TRUE(first.has("decorated no")) << lines;
  EXPECT_TRUE(first.has("title Focus")) << lines;
  EXPECT_TRUE(first.has("below yes")) << lines;
  EXPECT_TRUE(first.has("skip taskbar yes")) << lines;
  EXPECT_TRUE(first.has("marks open Today=0 Habits today=0 Focus=1")) << lines;
  EXPECT_TRUE(first.has("listed yes")) << lines;
  EXPECT_TRUE(first.has("moved yes")) << lines;
  EXPECT_TRUE(first.has("place saved yes")) << lines;
  EXPECT_TRUE(first.has("after the quiet period yes")) << lines;
  // The quit destroyed the window without a close request: still listed.
  auto after_quit = saved_in(home);
  ASSERT_TRUE(after_quit) << read_file(widget_file(home));
  EXPECT_EQ(after_quit->shown, std::vector<std::string>{"focus"});

  // An id that names no kind, and "focus" twice: focus opens once, the
  // other id stays in the file.
  after_quit->shown = {"nope", "focus", "focus"};
  write_file(widget_file(home), kestrune::widgets::to_text(*after_quit).value());

  // A new watcher, because the second shell registers its tray item afresh.
  start_watcher();
  auto second = run_widgets([home](ShellProbe& p) {
    if (!eventually([&] { return has_window(p, "widget-focus"); }, 10s)) return p.report("not reopened");
    auto window = *p.app().get_window("widget-focus");
    // Polled because the saved place is applied after the window first appears.
    bool placed = eventually(
        [&] {
          auto pos = window.outer_position();
          return pos && pos->x == 400 && pos->y == 300;
        },
        10s);
    auto pos = window.outer_position();
    p.report(std::string("reopened at ") + (pos ? std::to_string(pos->x) + "," + std::to_string(pos->y) : "none") +
             (placed ? "" : " (not the saved place)"));
    p.report("marks " + marks());
    tray_client({"click", "Focus"});
    p.report(std::string("unticked closes ") +
             (eventually([&] { return !has_window(p, "widget-focus"); }, 10s) ? "yes" : "no"));
    // Waits for the file to drop focus before reading the marks, so the marks and the file are
    // checked in the same state.
    eventually([&] { return !lists(home, "focus"); }, 10s);
    p.report("marks closed " + marks());
  });
  ASSERT_TRUE(second.status.exited) << second.err;
  lines = ::testing::PrintToString(second.lines);
  EXPECT_TRUE(second.has("reopened at 400,300")) << lines;
  EXPECT_TRUE(second.has("marks Today=0 Habits today=0 Focus=1")) << lines;
  EXPECT_TRUE(second.has("unticked closes yes")) << lines;
  EXPECT_TRUE(second.has("marks closed Today=0 Habits today=0 Focus=0")) << lines;
  auto closed = saved_in(home);
  ASSERT_TRUE(closed) << read_file(widget_file(home));
  // Unticking removed focus from shown but kept "nope" and the saved 400,300 place.
  EXPECT_EQ(closed->shown, std::vector<std::string>{"nope"});
  ASSERT_EQ(closed->places.count("focus"), 1u);
  EXPECT_EQ(closed->places["focus"].x, 400);
  EXPECT_EQ(closed->places["focus"].y, 300);
}

// The tray's widget submenu reads the file as it is built: its items are
// ticked from the file, and the widgets left open are back when the setup
// step ends, before the event loop has turned once. Checked through the
// shell's own setup step and through a setup that builds the tray before
// anything else (nothing started earlier may have read the file for it).
TEST_F(Widgets, TheTrayReadsTheFileAndTheWidgetsReopenWithinSetup) {
  const std::string home = home_.path();
  // g_mkdir_with_parents returns 0 on success. The file is written before the shell starts, so
  // setup reads it.
  ASSERT_EQ(g_mkdir_with_parents((home + "/config/app.kestrune").c_str(), 0700), 0);
  kestrune::widgets::Saved saved;
  saved.shown = {"habits-today", "focus"};
  write_file(widget_file(home), kestrune::widgets::to_text(saved).value());

  struct Case {
    const char* name;
    // The setup hook returns an error text, or nothing on success.
    std::function<std::optional<std::string>(fw::App&)> setup;  // none: the shell's own
  };
  const Case cases[] = {
      {"the shell's setup step", nullptr},
      {"the tray first",
       [](fw::App& app) -> std::optional<std::string> {
         // The tray is built before restore runs and before anything else has read the file, so
         // its marks must come from the file itself.
         if (auto err = kestrune::tray::setup(app)) return err;
         kestrune::widgets::restore(app.handle());
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_watcher();
    ShellOptions options;
    options.session_bus = bus_.address();
    options.home = home;
    options.setup = c.setup;
    // Runs when the setup step ends, before the event loop turns. It reads each menu item's check
    // state straight from WidgetState, holding items_mu.
    options.at_setup_end = [](ShellProbe& p) {
      auto& state = p.app().state<kestrune::widgets::WidgetState>();
      std::string marks;
      {
        std::lock_guard lock(state.items_mu);
        for (const auto& [id, item] : state.items)
          marks += " " + id + "=" + (fw::CheckMenuItem::from_native(item).is_checked() ? "1" : "0");
      }
      p.report("marks" + marks);
      std::string open;
      // Open windows are listed in the order of WIDGET_KINDS.
      for (const auto& kind : kestrune::widgets::WIDGET_KINDS)
        if (p.app().get_window(std::string("widget-") + kind.id)) open += std::string(" ") + kind.id;
      p.report("open" + open);
    };
    // This probe runs later and reads the same marks over D-Bus by their labels.
    auto run = run_shell([](ShellProbe& p) { p.report("marks in the tray " + marks()); }, options);
    ASSERT_TRUE(run.status.exited) << run.err;
    auto lines = ::testing::PrintToString(run.lines);
    // family-day is absent from the file, so it is unticked while the two listed kinds are ticked.
    EXPECT_TRUE(run.has("marks family-day=0 habits-today=1 focus=1")) << lines;
    EXPECT_TRUE(run.has("open habits-today focus")) << lines;
    EXPECT_TRUE(run.has("marks in the tray Today=0 Habits today=1 Focus=1")) << lines;
  }
}

// Files that must not hold up start-up or break a window: a FIFO that
// nobody writes, a file over the size limit, one that starts with a
// byte-order mark (each counts as empty: start-up completes and nothing
// opens), and a place of the largest width and height, which opens at a size
// GTK takes.
TEST_F(Widgets, HostileFilesDoNotHoldUpStartUp) {
  const std::string home = home_.path();
  const std::string file = widget_file(home);
  ASSERT_EQ(g_mkdir_with_parents((home + "/config/app.kestrune").c_str(), 0700), 0);
  kestrune::widgets::Saved focus;
  focus.shown = {"focus"};
  const std::string focus_text = kestrune::widgets::to_text(focus).value();
  kestrune::widgets::Saved huge = focus;
  // Every field at the largest 32-bit unsigned value. The window must still open, at a width GTK
  // accepts.
  huge.places["focus"] = {0, 0, 4294967295u, 4294967295u};

  struct Case {
    const char* name;
    std::function<void()> make;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, false},
      {"2 MiB", [&] { write_file(file, focus_text + std::string(2 * 1024 * 1024, ' ')); }, false},
      {"byte-order mark", [&] { write_file(file, "\xEF\xBB\xBF" + focus_text); }, false},
      {"80 kB of nested brackets",
       [&] {
         // 40000 nested arrays inside an otherwise acceptable object. It counts as empty.
         write_file(file, R"({"shown": ["focus"], "x": )" + std::string(40000, '[') + std::string(40000, ']') + "}");
       },
       false},
      {"huge place", [&] { write_file(file, kestrune::widgets::to_text(huge).value()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink(file.c_str());
    c.make();
    start_watcher();
    ShellOptions options;
    options.session_bus = bus_.address();
    options.home = home;
    options.limit = 60s;
    auto run = run_shell(
        [](ShellProbe& p) {
          p.report("started");
          p.report("marks " + marks());
          // The short 3 s wait is the time allowed for an open that should not happen.
          if (!eventually([&] { return has_window(p, "widget-focus"); }, 3s)) return p.report("nothing open");
          auto window = *p.app().get_window("widget-focus");
          std::optional<fw::Window::Size> size;
          eventually(
              [&] {
                size = window.inner_size();
                return size && size->width > 300;
              },
              5s);
          p.report("focus open, inner width " + (size ? std::to_string(size->width) : "none"));
        },
        options);
    ASSERT_TRUE(run.status.exited) << run.err;
    auto lines = ::testing::PrintToString(run.lines);
    EXPECT_TRUE(run.has("started")) << lines << run.err;
    // GTK must not log a CRITICAL message for any of these files.
    EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
    if (!c.opens) {
      EXPECT_TRUE(run.has("marks Today=0 Habits today=0 Focus=0")) << lines;
      EXPECT_TRUE(run.has("nothing open")) << lines;
      continue;
    }
    EXPECT_TRUE(run.has("marks Today=0 Habits today=0 Focus=1")) << lines;
    bool sized = false;
    for (const auto& l : run.lines) {
      if (l.rfind("focus open, inner width ", 0) != 0) continue;
      // The prefix "focus open, inner width " is 24 characters long. The last matching line
      // decides.
      auto width = std::stol(l.substr(24));
      // Wider than 300 but no more than 32767.
      sized = width > 300 && width <= 32767;
    }
    EXPECT_TRUE(sized) << lines;
  }
}

// A widget page closes its own window; it opens app paths in the main
// window, which comes forward; other paths and other callers do nothing.
TEST_F(Widgets, WidgetPageClosesItselfAndOpensPathsInTheMainWindow) {
  const std::string home = home_.path();
  auto run = run_widgets([home](ShellProbe& p) {
    if (!p.wait_page("main")) return p.report("main page did not load");
    // Records the detail of each app:desktop-open event on the main page, so the opened path can
    // be read back.
    p.js("main", "window.__opened = []; addEventListener('app:desktop-open', (e) => window.__opened.push(e.detail));"
                 "return true;");
    tray_client({"click", "Focus"});
    if (!eventually([&] { return has_window(p, "widget-focus"); }, 10s)) return p.report("no widget window");
    if (!p.wait_page("widget-focus")) return p.report("widget page did not load");

    auto main = *p.app().get_window("main");
    // Hidden first, so that its coming forward can be told apart.
    main.hide();
    eventually([&] { return !main.is_visible().value_or(true); }, 5s);
    // An empty path, a relative one, a double-slash one, and one with a backslash are each
    // answered ok:null and do nothing.
    for (const char* path : {"", "tasks", "//host/x", "/a\\b"})
      p.report("refused " + p.invoke("widget-focus", "desktop_widget_open", {{"path", path}}).dump());
    // With no arguments the call fails on the missing path key, as checked below.
    p.report("missing path " + p.invoke("widget-focus", "desktop_widget_open").dump());
    // Gives any wrongly triggered show 300 ms to happen before main is checked.
    std::this_thread::sleep_for(300ms);
    p.report(std::string("main after refused ") + (main.is_visible().value_or(false) ? "visible" : "hidden"));
    p.report("open " + p.invoke("widget-focus", "desktop_widget_open", {{"path", "/tasks"}}).dump());
    p.report(std::string("main ") +
             (eventually([&] { return main.is_visible().value_or(false); }, 10s) ? "visible" : "hidden"));
    p.wait_js("main", "return window.__opened.length > 0;", 10s);
    p.report("opened " + p.js("main", "return window.__opened;").value_or(fw::Json()).dump());

    // The same command from the main window is answered ok but leaves the widget open.
    p.report("from main " + p.invoke("main", "close_desktop_widget").dump());
    std::this_thread::sleep_for(300ms);
    p.report(std::string("still open ") + (has_window(p, "widget-focus") ? "yes" : "no"));
    // The widget's own "Hide" button, clicked once this call has returned:
    // the window may be gone before an answer could come back.
    p.report("hide " + p.js("widget-focus", "const b = document.querySelector('[aria-label=\"Hide Focus\"]');"
                                            "setTimeout(() => b.click(), 50); return !!b;")
                           .value_or(fw::Json())
                           .dump());
    p.report(std::string("closed ") +
             (eventually([&] { return !has_window(p, "widget-focus"); }, 10s) ? "yes" : "no"));
    eventually([&] { return !lists(home, "focus"); }, 10s);
    p.report("marks " + marks());
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  auto lines = ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has(R"(refused {"ok":null})")) << lines;
  // Every "refused" line, not just one, must be ok:null.
  for (const auto& l : run.lines) {
    if (l.rfind("refused ", 0) == 0) {
      EXPECT_EQ(l, R"(refused {"ok":null})");
    }
  }
  EXPECT_TRUE(run.has(R"(missing path {"err":"invalid args `path` for command `desktop_widget_open`: command desktop_widget_open missing required key path"})"))
      << lines;
  EXPECT_TRUE(run.has("main after refused hidden")) << lines;
  EXPECT_TRUE(run.has(R"(open {"ok":null})")) << lines;
  EXPECT_TRUE(run.has("main visible")) << lines;
  EXPECT_TRUE(run.has(R"(opened ["/tasks"])")) << lines;
  EXPECT_TRUE(run.has(R"(from main {"ok":null})")) << lines;
  EXPECT_TRUE(run.has("still open yes")) << lines;
  EXPECT_TRUE(run.has("hide true")) << lines;
  EXPECT_TRUE(run.has("closed yes")) << lines;
  EXPECT_TRUE(run.has("marks Today=0 Habits today=0 Focus=0")) << lines;
  auto saved = saved_in(home);
  ASSERT_TRUE(saved) << read_file(widget_file(home));
  // Hiding is a close request, so unlike a quit it removes focus from shown.
  EXPECT_TRUE(saved->shown.empty());
}
