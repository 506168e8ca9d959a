// The shell's life as a process: second launches, SIGTERM, restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "framework/app.h"
#include "session_end/session_end.h"
#include "support/bus.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Each launch gets the given session bus and config, cache and data directories under the
// temporary home. Two launches built from the same home and bus therefore share all of these
// places. The system bus address names a path under that home.
Env shell_env(const TempDir& home, const std::string& bus) {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-system-bus"},
          {"XDG_RUNTIME_DIR", home.path()},
          {"XDG_CONFIG_HOME", home.path() + "/c"},
          {"XDG_CACHE_HOME", home.path() + "/k"},
          {"XDG_DATA_HOME", home.path() + "/d"},
          {"NO_AT_BRIDGE", "1"}};
}

// The window manager's state of the process's main window: "Normal",
// "Iconic", or empty while it has none.
std::string window_state(pid_t pid) {
  // Lists every window of the process whose title is exactly Kestrune (the pattern is anchored at
  // both ends), one window id per line.
  auto ids = run({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "^Kestrune$"}).out;
  std::istringstream in(ids);
  for (std::string id; std::getline(in, id);) {
    auto st = run({"xprop", "-id", id, "WM_STATE"}).out;
    // The first listed window in a Normal or Iconic state decides the result, as "Normal:<id>" or
    // "Iconic:<id>". Callers test the state with rfind(prefix, 0) and cut the id after the colon.
    if (st.find("Normal") != std::string::npos) return "Normal:" + id;
    if (st.find("Iconic") != std::string::npos) return "Iconic:" + id;
  }
  return {};
}

}  // namespace

// The first copy's window is minimised before the second launch. Seeing it back in Normal then
// shows that the hand-over, and nothing else, restored it.
TEST(SecondLaunch, HandsOverExitsZeroAndBringsTheFirstWindowBack) {
  PrivateBus bus;
  TempDir home;
  Process first({KESTRUNE_EXE}, shell_env(home, bus.address()));
  std::string state;
  // Generous: a loaded machine takes many seconds to start a shell.
  ASSERT_TRUE(eventually([&] { return (state = window_state(first.pid())).rfind("Normal", 0) == 0; }, 60s))
      << first.stderr_text();
  // Takes the window id after the colon of window_state's "State:id" result.
  std::string id = state.substr(state.find(':') + 1);
  run({"xdotool", "windowminimize", id});
  // Iconic must be seen before going on. Otherwise the later Normal check could pass on the state
  // the window already had.
  ASSERT_TRUE(eventually([&] { return window_state(first.pid()).rfind("Iconic", 0) == 0; }, 5s));

  // The contract on the bus is there for other copies to find.
  auto intro = bus.gdbus({"introspect", "--address", bus.address(), "--dest", "app.kestrune.SingleInstance",
                          "--object-path", "/app/kestrune/SingleInstance"});
  EXPECT_NE(intro.out.find("interface org.SingleInstance.DBus"), std::string::npos) << intro.out << intro.err;
  EXPECT_NE(intro.out.find("ExecuteCallback(in  as"), std::string::npos) << intro.out;

  // Uses the same bus and home as the first copy, plus a link argument. This copy must find the
  // first one on the bus, exit 0 without a window of its own, and leave the first copy running and
  // shown again.
  Process second({KESTRUNE_EXE, "app.kestrune://auth/"}, shell_env(home, bus.address()));
  auto st = second.wait(60s);
  ASSERT_TRUE(st.exited) << second.stderr_text();
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(window_state(second.pid()).empty());
  EXPECT_TRUE(eventually([&] { return window_state(first.pid()).rfind("Normal", 0) == 0; }, 30s));
  EXPECT_TRUE(first.running());
}

// Without a reachable session bus, neither copy can find the other. Both must therefore open a
// window and keep running.
TEST(SecondLaunch, WithoutASessionBusTwoCopiesRunSideBySide) {
  TempDir home;
  // An address where nobody listens (with no address at all, the bus
  // library would find or start a bus through the X display).
  Env env = shell_env(home, "unix:path=" + home.path() + "/no-session-bus");
  Process a({KESTRUNE_EXE}, env), b({KESTRUNE_EXE}, env);
  EXPECT_TRUE(eventually([&] { return !window_state(a.pid()).empty() && !window_state(b.pid()).empty(); }, 60s))
      << a.stderr_text() << b.stderr_text();
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
}

namespace {

// Counts "app:desktop-quit" in the page without answering it.
const char* kCountQuits =
    "window.__quits = 0; window.addEventListener('app:desktop-quit', () => { window.__quits++; }); return true;";

}  // namespace

// The probe runs inside the shell, so kill(getpid()) signals the shell itself. kCountQuits only
// counts the event, so any answer comes from the page's own handler. Exit code 0 without the
// "still running" line means it ended within the 3 s sleep.
TEST(Sigterm, FirstSigtermAsksThePageWhichSavesAndQuits) {
  ShellOptions opts;
  opts.keep_running = true;
  auto run = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        p.js("main", kCountQuits);
        kill(getpid(), SIGTERM);
        // Shorter than the grace period: only the page's answer ends it in time.
        std::this_thread::sleep_for(3s);
        p.report("still running");
      },
      opts);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_FALSE(run.has("still running"));
}

// With the page's answers held, nothing answers the quit. The exit time is measured from the
// steady_clock reading sent as the first report. It must fall between 5 s and 15 s later, and the
// page must have seen the event exactly once.
TEST(Sigterm, FirstSigtermWithoutAnAnswerExitsAfterTheGrace) {
  ShellOptions opts;
  opts.keep_running = true;
  auto run = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        p.hold_page_answers();
        p.js("main", kCountQuits);
        // The monotonic clock is the same in both processes.
        p.report(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        kill(getpid(), SIGTERM);
        p.wait_js("main", "return window.__quits > 0;", 3s);
        p.report("quits " + p.js("main", "return window.__quits;")->dump());
      },
      opts);
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(run.has("quits 1")) << ::testing::PrintToString(run.lines);
  ASSERT_FALSE(run.lines.empty());
  // Rebuilds the signal time from the tick count in lines[0]. This is valid only because both
  // processes read the same steady_clock.
  std::chrono::steady_clock::time_point signalled{std::chrono::steady_clock::duration(std::stoll(run.lines[0]))};
  EXPECT_GE(ended - signalled, 5s);
  EXPECT_LT(ended - signalled, 15s);
}

// A second SIGTERM while the first is still pending must end the process by the signal itself, not
// by a normal exit.
TEST(Sigterm, SecondSigtermKillsAtOnce) {
  ShellOptions opts;
  opts.keep_running = true;
  auto run = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        p.hold_page_answers();
        p.js("main", kCountQuits);
        kill(getpid(), SIGTERM);
        p.wait_js("main", "return window.__quits > 0;", 3s);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(2s);
        p.report("survived");
      },
      opts);
  EXPECT_FALSE(run.status.exited);
  EXPECT_EQ(run.status.signal, SIGTERM);
  EXPECT_FALSE(run.has("survived"));
}

// The callback marks session end n as saved and returns true, so the session end counts as
// confirmed. A SIGTERM right after that must end the process by the signal.
TEST(Sigterm, RightAfterAConfirmedSessionEndKillsWithoutAskingThePage) {
  ShellOptions opts;
  opts.keep_running = true;
  auto run = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        auto on_end = std::make_shared<const std::function<bool(std::uint32_t)>>([](std::uint32_t n) {
          kestrune::session_end::saved(n);
          return true;
        });
        kestrune::linux_quit::save_for_ending(on_end, 1s);
        p.report("confirmed");
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(2s);
        p.report("survived");
      },
      opts);
  EXPECT_TRUE(run.has("confirmed"));
  EXPECT_FALSE(run.status.exited);
  EXPECT_EQ(run.status.signal, SIGTERM);
  EXPECT_FALSE(run.has("survived"));
}

// The AppImage path wins only when the executable lies directly under "<tmp>/.mount_" and an
// AppImage path is given. "/tmp/.mountain" does not match that prefix, and a null AppImage path
// falls back to the executable.
TEST(Restart, TargetIsTheAppImageOnlyFromInsideItsMount) {
  EXPECT_EQ(fw::restart_target("/tmp/.mount_abc/usr/bin/kestrune", "/home/u/Kestrune.AppImage", "/tmp"),
            "/home/u/Kestrune.AppImage");
  EXPECT_EQ(fw::restart_target("/usr/bin/kestrune", "/home/u/Kestrune.AppImage", "/tmp"), "/usr/bin/kestrune");
  EXPECT_EQ(fw::restart_target("/tmp/.mount_abc/kestrune", nullptr, "/tmp"), "/tmp/.mount_abc/kestrune");
  EXPECT_EQ(fw::restart_target("/var/tmp/.mount_x/kestrune", "/a.AppImage", "/var/tmp"), "/a.AppImage");
  EXPECT_EQ(fw::restart_target("/tmp/.mountain/kestrune", "/a.AppImage", "/tmp"), "/tmp/.mountain/kestrune");
}

// The restarted copy of this very test binary finds the marker, records its
// arguments and ends before any test runs.
static const bool restarted_copy = [] {
  // Runs during static initialisation, before any test. The restarted copy writes its arguments
  // one per line, then calls _exit, which skips the test run and the process's exit handlers.
  if (const char* marker = std::getenv("KESTRUNE_TEST_RESTART_MARKER")) {
    std::string args;
    for (const auto& a : fw::process_args()) args += a + "\n";
    write_file(marker, args);
    _exit(0);
  }
  return false;
}();

// In this process the marker variable is unset, so the initialiser returned false.
TEST(Restart, StartsTheProgramAgainWithItsArgumentsAndExitsZero) {
  EXPECT_FALSE(restarted_copy);
  TempDir dir;
  std::string marker = dir.path() + "/restarted";
  ShellOptions opts;
  opts.keep_running = true;
  opts.env["KESTRUNE_TEST_RESTART_MARKER"] = marker;
  auto run = run_shell([](ShellProbe& p) { p.app().restart(); }, opts);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  // Waits for the file to hold content, not just to exist.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !read_file(marker).empty(); }, 20s));
  auto mine = fw::process_args();
  std::string expected;
  for (const auto& a : mine) expected += a + "\n";
  // The program path may be written differently; the arguments must match.
  auto got = read_file(marker);
  // Compares everything from the first newline on, which drops the program path on the first line.
  EXPECT_EQ(got.substr(got.find('\n')), expected.substr(expected.find('\n')));
}
