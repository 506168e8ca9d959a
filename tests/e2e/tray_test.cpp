// The tray of the real shell, seen from the session bus: a fake
// StatusNotifierWatcher makes the indicator publish its item and menu, and a
// small client reads the menu and clicks it the way a desktop panel does.
// Covers the menu, the quit sequence started from it, and tray mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/bus.h"
#include "framework/tray_icon.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the page events the shell dispatches in the main window. The tests
// hold the page's own answer (see hold_page_answers) and answer for it.
constexpr const char* kCountEvents =
    "window.__quits = 0; window.__addTasks = 0;"
    "addEventListener('app:desktop-quit', () => window.__quits++);"
    "addEventListener('app:desktop-add-task', () => window.__addTasks++);"
    "return true;";

int page_count(ShellProbe& p, const std::string& global) {
  auto r = p.js("main", "return window." + global + ";");
  return r && r->is_number_integer() ? r->get<int>() : -1;
}

bool main_visible(ShellProbe& p) { return p.app().get_window("main")->is_visible().value_or(false); }

// Runs `fn` on the main thread and waits.
void on_main(ShellProbe& p, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  p.app().post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  fut.wait();
}

// The page's side of two commands, through the real bridge.
void page_set_tray_mode(ShellProbe& p, bool enabled) {
  auto r = p.invoke("main", "set_tray_mode", {{"enabled", enabled}});
  if (!r.contains("ok") || !r["ok"].is_null()) p.report("set_tray_mode answered " + r.dump());
}

// Ends the process at once: no answer comes back.
void page_quit_app(ShellProbe& p) { p.invoke("main", "quit_app"); }

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher_ = std::make_unique<Process>(std::vector<std::string>{kPython, tray_watcher_script()},
                                         std::map<std::string, std::optional<std::string>>{
                                             {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    ASSERT_TRUE(bus_.wait_for_name("org.kde.StatusNotifierWatcher")) << watcher_->stderr_text();
  }

  ShellRun run_tray(const std::function<void(ShellProbe&)>& probe, ShellOptions options = {}) {
    options.session_bus = bus_.address();
    return run_shell(probe, options);
  }

  PrivateBus bus_;
  std::unique_ptr<Process> watcher_;
};

std::vector<std::string> labels(const fw::Json& node) {
  std::vector<std::string> out;
  for (const auto& c : node["children"]) out.push_back(c.value("label", "<none>"));
  return out;
}

}  // namespace

TEST_F(Tray, PublishesItsMenuTitleAndIcon) {
  TempDir runtime;
  chmod(runtime.path().c_str(), 0700);
  ShellOptions options;
  options.env["XDG_RUNTIME_DIR"] = runtime.path();
  auto run = run_tray(
      [](ShellProbe& p) {
        p.report("layout " + tray_client({"layout"}));
        // The icon file is written in the background and handed over later.
        std::string props;
        eventually(
            [&] {
              props = tray_client({"props"});
              auto j = fw::Json::parse(props, nullptr, false);
              return j.is_object() && !j.value("IconName", "").empty();
            },
            10s);
        p.report("props " + props);
      },
      options);
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 2u) << run.err;

  auto layout = fw::Json::parse(run.lines[0].substr(7), nullptr, false);
  ASSERT_TRUE(layout.is_object()) << run.lines[0];
  EXPECT_EQ(labels(layout), (std::vector<std::string>{"Open Kestrune", "Add task", "Desktop widgets", "Quit"}));
  const auto& sub = layout["children"][2];
  EXPECT_EQ(sub.value("children-display", ""), "submenu");
  EXPECT_EQ(labels(sub), (std::vector<std::string>{"Today", "Habits today", "Focus"}));
  for (const auto& item : sub["children"]) {
    EXPECT_EQ(item.value("toggle-type", ""), "checkmark") << item;
    EXPECT_EQ(item.value("toggle-state", -1), 0) << item;
  }
  // No separators, nothing disabled or hidden, no shortcuts anywhere.
  std::function<void(const fw::Json&)> plain = [&](const fw::Json& node) {
    for (const auto& c : node["children"]) {
      EXPECT_FALSE(c.contains("type")) << c;
      EXPECT_TRUE(c.value("enabled", true)) << c;
      EXPECT_TRUE(c.value("visible", true)) << c;
      EXPECT_FALSE(c.contains("shortcut")) << c;
      plain(c);
    }
  };
  plain(layout);

  auto props = fw::Json::parse(run.lines[1].substr(6), nullptr, false);
  ASSERT_TRUE(props.is_object()) << run.lines[1];
  EXPECT_EQ(props["Id"], "app.kestrune-main-tray");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["Title"], "Kestrune");
  EXPECT_EQ(props["Menu"], "/org/ayatana/NotificationItem/app_kestrune_main_tray/Menu");
  // The icon: a 32x32 PNG in the app's own folder of the runtime folder,
  // readable by the user alone.
  std::string icon = props.value("IconName", "");
  ASSERT_EQ(icon.rfind(runtime.path() + "/app.kestrune/tray-main-", 0), 0u) << icon;
  ASSERT_EQ(icon.substr(icon.size() - 4), ".png");
  struct stat st {};
  ASSERT_EQ(stat(icon.c_str(), &st), 0) << icon;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string png = read_file(icon);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
}

// "Quit" clicked twice: one quit event in the page; the window stays as it
// was; the page's answer ends the process at once with status 0.
TEST_F(Tray, QuitTellsThePageOnceAndItsAnswerEndsTheProcess) {
  ShellOptions options;
  options.keep_running = true;
  auto run = run_tray(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        p.hold_page_answers();
        p.js("main", kCountEvents);
        p.report("click " + tray_client({"click", "Quit", "Quit"}));
        p.wait_js("main", "return window.__quits > 0;", 5s);
        // Time for a second event, had there been one.
        std::this_thread::sleep_for(500ms);
        p.report("quits " + std::to_string(page_count(p, "__quits")));
        p.report(std::string("visible ") + (main_visible(p) ? "yes" : "no"));
        // Nothing brings the window back once quitting.
        on_main(p, [&p] { p.app().get_window("main")->hide(); });
        tray_client({"click", "Open Kestrune"});
        std::this_thread::sleep_for(500ms);
        p.report(std::string("after open ") + (main_visible(p) ? "visible" : "hidden"));
        page_quit_app(p);
        // Well inside the grace period: only the page's answer ends it now.
        std::this_thread::sleep_for(1500ms);
        p.report("still running");
      },
      options);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(run.has("click clicked")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("quits 1")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("visible yes"));
  EXPECT_TRUE(run.has("after open hidden"));
  EXPECT_FALSE(run.has("still running"));
}

TEST_F(Tray, QuitWithoutAnAnswerEndsTheProcessAfterFiveSeconds) {
  ShellOptions options;
  options.keep_running = true;
  auto run = run_tray(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        p.hold_page_answers();
        p.js("main", kCountEvents);
        p.report("clicked at " + std::to_string(now_ms()));
        tray_client({"click", "Quit"});
        p.wait_js("main", "return window.__quits > 0;", 5s);
        p.report("quits " + std::to_string(page_count(p, "__quits")));
      },
      options);
  long long ended = now_ms();
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(run.has("quits 1")) << ::testing::PrintToString(run.lines);
  ASSERT_FALSE(run.lines.empty());
  ASSERT_EQ(run.lines[0].rfind("clicked at ", 0), 0u) << run.lines[0];
  long long elapsed = ended - std::stoll(run.lines[0].substr(11));
  EXPECT_GE(elapsed, 5000);
  EXPECT_LT(elapsed, 15000);
}

// Tray mode off hides the icon, on shows it again; closing the main window
// with tray mode off hides it and starts the quit.
TEST_F(Tray, TrayModeOffHidesTheIconAndCloseQuits) {
  ShellOptions options;
  options.keep_running = true;
  auto run = run_tray(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        p.hold_page_answers();
        p.js("main", kCountEvents);
        page_set_tray_mode(p, false);
        p.report("off " + tray_client({"wait-status", "Passive"}));
        page_set_tray_mode(p, true);
        p.report("on " + tray_client({"wait-status", "Active"}));
        page_set_tray_mode(p, false);
        page_set_tray_mode(p, false);
        p.report("off twice " + tray_client({"wait-status", "Passive"}));
        p.app().get_window("main")->close();
        p.wait_js("main", "return window.__quits > 0;", 5s);
        p.report("quits " + std::to_string(page_count(p, "__quits")));
        p.report(std::string("visible ") + (main_visible(p) ? "yes" : "no"));
        page_quit_app(p);
      },
      options);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(run.has("off Passive")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("on Active"));
  EXPECT_TRUE(run.has("off twice Passive"));
  EXPECT_TRUE(run.has("quits 1"));
  EXPECT_TRUE(run.has("visible no"));
}

// Tray mode is on from the start: closing hides the window and the program
// lives on; "Open" brings it back, "Add task" brings it back and tells the
// page.
TEST_F(Tray, TrayModeOnCloseHidesAndTheMenuBringsTheWindowBack) {
  auto run = run_tray([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    p.hold_page_answers();
    p.js("main", kCountEvents);
    auto main = p.app().get_window("main");
    main->close();
    eventually([&] { return !main_visible(p); }, 5s);
    std::this_thread::sleep_for(1s);
    p.report(std::string("closed ") + (main_visible(p) ? "visible" : "hidden") + " quits " +
             std::to_string(page_count(p, "__quits")));
    p.report("status " + tray_client({"wait-status", "Active"}));

    tray_client({"click", "Open Kestrune"});
    p.report(std::string("open ") + (eventually([&] { return main_visible(p); }, 5s) ? "visible" : "hidden"));

    main->close();
    eventually([&] { return !main_visible(p); }, 5s);
    tray_client({"click", "Add task"});
    p.report(std::string("add task ") + (eventually([&] { return main_visible(p); }, 5s) ? "visible" : "hidden"));
    p.wait_js("main", "return window.__addTasks > 0;", 5s);
    p.report("add tasks " + std::to_string(page_count(p, "__addTasks")) + " quits " +
             std::to_string(page_count(p, "__quits")));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(run.has("closed hidden quits 0")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("status Active"));
  EXPECT_TRUE(run.has("open visible"));
  EXPECT_TRUE(run.has("add task visible"));
  EXPECT_TRUE(run.has("add tasks 1 quits 0"));
}

// The framework's menus on their own, in a second tray icon: a click reaches
// the handler with the item's id (also in a submenu, also for check items,
// which the click ticks or unticks first); ticking from the program raises
// no event; disabled items and accelerators are published as such.
TEST_F(Tray, FrameworkMenusReportClicksByIdAndProgramTicksSilently) {
  auto run = run_tray([](ShellProbe& p) {
    struct Seen {
      std::mutex mu;
      std::vector<std::string> ids;
      std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return ids;
      }
    };
    auto seen = std::make_shared<Seen>();
    std::optional<fw::CheckMenuItem> gamma, delta;
    on_main(p, [&] {
      const auto& app = p.app();
      auto alpha = std::get<fw::MenuItem>(fw::MenuItem::make(app, "a", "Alpha", true, "<Control>q"));
      auto beta = std::get<fw::MenuItem>(fw::MenuItem::make(app, "b", "Beta", false));
      gamma = std::get<fw::CheckMenuItem>(fw::CheckMenuItem::make(app, "c", "Gamma", true, false));
      delta = std::get<fw::CheckMenuItem>(fw::CheckMenuItem::make(app, "d", "Delta", true, true));
      auto sub = std::get<fw::Submenu>(fw::Submenu::make(app, "Sub", true, {*delta}));
      auto menu = std::get<fw::Menu>(fw::Menu::make(app, {alpha, beta, *gamma, sub}));
      p.report("bad accelerator " +
               std::get<std::string>(fw::MenuItem::make(app, "x", "X", true, "<Control>nonsense-key")));
      auto built = fw::TrayIconBuilder("probe")
                       .tooltip("Probe")
                       .menu(menu)
                       .on_menu_event([seen](const fw::AppHandle& a, const std::string& id) {
                         std::lock_guard lock(seen->mu);
                         seen->ids.push_back(id + (a.on_main_thread() ? "@main" : "@other"));
                       })
                       .build(app);
      p.report(std::holds_alternative<fw::TrayIcon>(built) ? "built" : std::get<std::string>(built));
      auto again = fw::TrayIconBuilder("probe").build(app);
      p.report("again " + (std::holds_alternative<std::string>(again) ? std::get<std::string>(again) : "built"));
      gamma->set_checked(true);
      delta->set_checked(false);
    });
    std::this_thread::sleep_for(300ms);
    p.report("after ticks " + fw::Json(seen->get()).dump());
    p.report("layout " + tray_client({"--item", "app.kestrune-probe-tray", "layout"}));
    tray_client({"--item", "app.kestrune-probe-tray", "click", "Alpha", "Gamma", "Delta"});
    eventually([&] { return seen->get().size() >= 3; }, 5s);
    std::this_thread::sleep_for(200ms);
    p.report("after clicks " + fw::Json(seen->get()).dump());
    bool g = true, d = false;
    on_main(p, [&] {
      g = gamma->is_checked();
      d = delta->is_checked();
    });
    p.report(std::string("gamma ") + (g ? "ticked" : "unticked") + " delta " + (d ? "ticked" : "unticked"));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  auto lines = ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("bad accelerator invalid accelerator `<Control>nonsense-key`")) << lines;
  EXPECT_TRUE(run.has("built")) << lines;
  EXPECT_TRUE(run.has("again a tray icon with the id `probe` already exists")) << lines;
  EXPECT_TRUE(run.has("after ticks []")) << lines;
  EXPECT_TRUE(run.has(R"(after clicks ["a@main","c@main","d@main"])")) << lines;
  EXPECT_TRUE(run.has("gamma unticked delta ticked")) << lines;

  fw::Json layout;
  for (const auto& l : run.lines)
    if (l.rfind("layout ", 0) == 0) layout = fw::Json::parse(l.substr(7), nullptr, false);
  ASSERT_TRUE(layout.is_object()) << lines;
  const auto& items = layout["children"];
  ASSERT_EQ(items.size(), 4u) << layout;
  EXPECT_EQ(items[0]["shortcut"], fw::Json::parse(R"([["Control","q"]])")) << items[0];
  EXPECT_EQ(items[1].value("enabled", true), false) << items[1];
  EXPECT_EQ(items[2].value("toggle-state", -1), 1) << items[2];
  EXPECT_EQ(items[3]["children"][0].value("toggle-state", -1), 0) << items[3];
}
