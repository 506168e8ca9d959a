// The shell's commands through the real bridge of the real shell: what the
// page sends arrives, what the shell answers (a value or the exact rejection
// text) reaches the page, and a page of another origin calls nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "session_end/session_end.h"
#include "support/http_server.h"
#include "support/shell_probe.h"
#include "tray/tray.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

std::string tray_mode(ShellProbe& p) {
  return p.app().state<kestrune::tray::TrayMode>().enabled.load() ? "on" : "off";
}

TEST(Bridge, CommandsArriveAndTheirAnswersReachThePage) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    // A JSON argument arrives intact; background command, null answer.
    p.report("session_saved 7 " + p.invoke("main", "session_saved", {{"session", 7}}).dump());
    p.report("highest " + std::to_string(kestrune::session_end::snapshot().highest_saved));
    p.report("session_saved -1 " + p.invoke("main", "session_saved", {{"session", -1}}).dump());
    p.report("highest " + std::to_string(kestrune::session_end::snapshot().highest_saved));

    // Immediate command: rejected without effect, then accepted.
    p.report("set_tray_mode text " + p.invoke("main", "set_tray_mode", {{"enabled", "no"}}).dump());
    p.report("tray " + tray_mode(p));
    p.report("set_tray_mode extra " + p.invoke("main", "set_tray_mode", {{"enabled", false}, {"also", 1}}).dump());
    p.report("tray " + tray_mode(p));

    // Names the shell does not have.
    p.report("Quit_app " + p.invoke("main", "Quit_app").dump());
    p.report("quit_app+blank " + p.invoke("main", "quit_app ").dump());

    // A background rejection, and a number as an answer.
    p.report("show_notification " + p.invoke("main", "show_notification", {{"title", "T"}, {"body", "B"}}).dump());
    p.report("lesson_media_bytes " + p.invoke("main", "lesson_media_bytes").dump());

    // From the main window, close_desktop_widget closes nothing.
    p.report("close_desktop_widget " + p.invoke("main", "close_desktop_widget").dump());
    p.report(std::string("main ") + (p.app().get_window("main") ? "open" : "gone"));

    // desktop_widget_add_task from the main window: shows the hidden window
    // and dispatches the add-task event in its page.
    auto main = p.app().get_window("main");
    main->hide();
    eventually([&] { return main->is_visible() == false; }, 5s);
    p.js("main", "window.__addTasks = 0; addEventListener('app:desktop-add-task', () => window.__addTasks++); return 1;");
    p.report("desktop_widget_add_task " + p.invoke("main", "desktop_widget_add_task").dump());
    p.report(std::string("add-task event ") +
             (p.wait_js("main", "return window.__addTasks === 1;", 5s) ? "once" : "missing"));
    p.report(std::string("visible ") + (eventually([&] { return main->is_visible() == true; }, 5s) ? "yes" : "no"));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  const std::vector<std::string> want = {
      R"(session_saved 7 {"ok":null})",
      "highest 7",
      R"(session_saved -1 {"err":"invalid args `session` for command `session_saved`: invalid value: integer `-1`, expected an unsigned 32-bit integer"})",
      "highest 7",
      R"(set_tray_mode text {"err":"invalid args `enabled` for command `set_tray_mode`: invalid type: string \"no\", expected a boolean"})",
      "tray on",
      R"(set_tray_mode extra {"ok":null})",
      "tray off",
      R"(Quit_app {"err":"Command Quit_app not found"})",
      R"(quit_app+blank {"err":"Command quit_app  not found"})",
      R"(show_notification {"err":"invalid args `actions` for command `show_notification`: command show_notification missing required key actions"})",
      R"(lesson_media_bytes {"ok":0})",
      R"(close_desktop_widget {"ok":null})",
      "main open",
      R"(desktop_widget_add_task {"ok":null})",
      "add-task event once",
      "visible yes",
  };
  EXPECT_EQ(run.lines, want) << run.err;
}

// quit_app needs no quit sequence: the page has saved, the process ends.
TEST(Bridge, QuitAppExitsWithoutAQuitSequence) {
  ShellOptions options;
  options.keep_running = true;
  auto run = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        p.report("quitting");
        p.invoke("main", "quit_app", {{"reason", "saved"}});
        std::this_thread::sleep_for(3s);
        p.report("still running");
      },
      options);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{"quitting"}) << run.err;
}

TEST(Bridge, APageOfAnotherOriginIsRefusedAndTheShellRunsOn) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    LoopbackPage page("<!doctype html><html><head><title>elsewhere</title></head><body>elsewhere</body></html>");
    std::string origin = "http://127.0.0.1:" + std::to_string(page.port());
    p.app().get_window("main")->navigate(origin + "/");
    if (!p.wait_js("main", "return location.origin === " + Json(origin).dump() + " && document.readyState === 'complete';"))
      return p.report("loopback page did not load");
    // Through the bridge object, which is in every page, and by a plain fetch.
    p.report("bridge quit_app " + p.invoke("main", "quit_app").dump());
    auto fetched = p.js("main", R"JS(
      const r = await fetch('ipc://localhost/session_saved', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ session: 9 }) });
      return { status: r.status, text: await r.text() };
    )JS");
    p.report("fetch session_saved " + (fetched ? fetched->dump() : "none"));
    p.report("highest " + std::to_string(kestrune::session_end::snapshot().highest_saved));
    std::this_thread::sleep_for(1s);
    p.report("still running");
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  const std::vector<std::string> want = {
      R"(bridge quit_app {"err":"Command quit_app not allowed by ACL"})",
      R"(fetch session_saved {"status":400,"text":"\"Command session_saved not allowed by ACL\""})",
      "highest 0",
      "still running",
  };
  EXPECT_EQ(run.lines, want) << run.err;
  EXPECT_EQ(run.status.code, 0);
}

}  // namespace
