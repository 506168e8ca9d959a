// Start-up of the real shell: one main window on the built-in page, the
// page's content policy enforced, and the fatal start without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/bus.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

// A single probe run checks the windows, title, size and address, the content policy, the nonces,
// the stored theme and a folder's index page.
TEST(Startup, MainWindowShowsTheBuiltInPageUnderItsPolicy) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) {
      p.report("page did not load");
      return;
    }
    auto w = p.app().get_window("main");
    // window_labels is dumped as a JSON array, and exactly ["main"] is expected.
    p.report("labels " + fw::Json(p.app().window_labels()).dump());
    p.report("title " + w->title().value_or("?"));
    auto size = w->inner_size();
    // A missing size is reported as -1x-1, so a failed read fails the size expectation instead of
    // stopping the probe.
    p.report("size " + std::to_string(size ? size->width : -1) + "x" + std::to_string(size ? size->height : -1));
    p.report("url " + p.js("main", "return location.href;")->get<std::string>());
    // The boot script marks the document with data-boot, and "none" means it never ran.
    p.report("boot " + p.js("main", "return document.documentElement.dataset.boot || 'none';")->get<std::string>());
    // The blocked inline script reports its violation asynchronously.
    p.wait_js("main", "return document.documentElement.dataset.cspBlocked === 'yes';", 5s);
    // A script without an allowed hash would set data-unhashed, so "blocked" here means the policy
    // stopped it.
    p.report("unhashed " + p.js("main", "return document.documentElement.dataset.unhashed || 'blocked';")->get<std::string>());
    p.report("violation " + p.js("main", "return document.documentElement.dataset.cspBlocked || 'none';")->get<std::string>());
    // Every nonce marker was replaced by a real nonce, which the styles carry.
    p.report("markers " + p.js("main", "return document.documentElement.outerHTML.includes('__FW_');")->dump());
    // Each style element must carry a non-empty nonce, or the policy would refuse it.
    p.report("styles " + p.js("main", "return [...document.querySelectorAll('style')].every(s => s.nonce.length > 0);")->dump());
    // The stored theme is applied by the boot script before anything is drawn.
    p.js("main", "localStorage.setItem('theme', JSON.stringify({mode: 'dark', textSize: 'large'})); location.reload(); return true;");
    // Waits for the reloaded page to show the stored dark mode before reading anything.
    p.wait_js("main", "return document.documentElement.dataset.theme === 'dark';", 10s);
    // The expected "dark|large|ok" shows that the boot script ran again after the reload and
    // applied both stored settings.
    p.report("theme " + p.js("main", "const d = document.documentElement.dataset; return [d.theme, d.textSize, d.boot].join('|');")
                            ->get<std::string>());
    // A folder's index page.
    p.app().get_window("main")->navigate("app://localhost/courses/");
    // Checking both the path and readyState means the title is read from the new page, not the one
    // being left.
    p.wait_js("main", "return location.pathname === '/courses/' && document.readyState === 'complete';", 10s);
    p.report("courses " + p.js("main", "return document.title;")->get<std::string>());
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("labels [\"main\"]")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("title Kestrune"));
  EXPECT_TRUE(run.has("size 1200x800")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("url app://localhost/"));
  EXPECT_TRUE(run.has("boot ok"));
  EXPECT_TRUE(run.has("unhashed blocked"));
  EXPECT_TRUE(run.has("violation yes"));
  EXPECT_TRUE(run.has("markers false"));
  EXPECT_TRUE(run.has("styles true"));
  EXPECT_TRUE(run.has("theme dark|large|ok"));
  EXPECT_TRUE(run.has("courses Courses · Kestrune")) << ::testing::PrintToString(run.lines);
}

// Runs the built executable on a private session bus, with a system bus address that leads to no
// socket, XDG folders inside a temporary directory, and the accessibility bridge turned off.
TEST(Startup, RealProgramOpensExactlyOneVisibleWindow) {
  PrivateBus bus;
  TempDir home;
  Process shell({KESTRUNE_EXE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/none"},
                                 {"XDG_CONFIG_HOME", home.path() + "/c"},
                                 {"XDG_CACHE_HOME", home.path() + "/k"},
                                 {"XDG_DATA_HOME", home.path() + "/d"},
                                 {"NO_AT_BRIDGE", "1"}});
  std::string ids;
  ASSERT_TRUE(eventually(
      [&] {
        // The anchored name pattern matches only windows titled exactly "Kestrune" that belong to
        // this process.
        ids = run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(shell.pid()), "--name", "^Kestrune$"}).out;
        return !ids.empty();
      },
      20s))
      << shell.stderr_text();
  // Windows of this process that the window manager manages and shows,
  // gathered over a second: other tests share the display, and one of them
  // may cover or raise windows meanwhile.
  std::set<std::string> seen;
  std::string mine;
  // Adds each of the process's visible windows whose WM_STATE shows Normal to `seen`. Because the
  // set keeps growing across calls, a window that is briefly covered still counts.
  auto gather = [&] {
    mine = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell.pid())}).out;
    std::istringstream ids_in(mine);
    for (std::string id; std::getline(ids_in, id);)
      if (run({"xprop", "-id", id, "WM_STATE"}).out.find("Normal") != std::string::npos) seen.insert(id);
    return !seen.empty();
  };
  ASSERT_TRUE(eventually(gather, 15s)) << mine;
  // Five more samples 200 ms apart, so about a second of sightings goes into the count below.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    gather();
  }
  std::vector<std::string> shown(seen.begin(), seen.end());
  // Exactly one distinct window over all the samples.
  ASSERT_EQ(shown.size(), 1u) << mine;
  auto info = run({"xwininfo", "-id", shown[0]}).out;
  // xwininfo prints the window name in quotes, and its size must match the 1200x800 inner size
  // that the probe test expects.
  EXPECT_NE(info.find("\"Kestrune\""), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  // Opening the window must not end the program.
  EXPECT_TRUE(shell.running());
}

TEST(Startup, WithoutADisplayExitsWith101AndOneMessage) {
  TempDir home;
  // Both display variables are given no value, so the shell finds neither an X11 nor a Wayland
  // display.
  Process shell({KESTRUNE_EXE}, {{"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/none"},
                                 {"XDG_CONFIG_HOME", home.path() + "/c"},
                                 {"XDG_CACHE_HOME", home.path() + "/k"},
                                 {"XDG_DATA_HOME", home.path() + "/d"}});
  auto st = shell.wait(20s);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 101);
  std::string err = shell.stderr_text();
  // The fatal start writes exactly one line to stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
}

TEST(Startup, PageStorageSurvivesARestartOfTheShell) {
  TempDir home;
  ShellOptions opts;
  opts.home = home.path();
  // The first run stores a value, then ends itself through exit(0).
  opts.keep_running = true;
  // The first run stores a value and quits at once, as quit_app would.
  auto first = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        p.js("main", "localStorage.setItem('kestrune.test', 'kept'); document.cookie = 'k=1; max-age=3600'; return true;");
        // Exiting right after storing means both values must already be on disk when the process
        // ends.
        p.app().exit(0);
      },
      opts);
  ASSERT_TRUE(first.status.exited) << first.err;
  opts.keep_running = false;
  // The second run uses the same home folder, so it can read what the first run stored.
  auto second = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        p.report("stored " + p.js("main", "return localStorage.getItem('kestrune.test');")->dump());
      },
      opts);
  EXPECT_TRUE(second.has("stored \"kept\"")) << ::testing::PrintToString(second.lines) << second.err;
  // Kept in the application's own folder.
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/data/app.kestrune"));
}
