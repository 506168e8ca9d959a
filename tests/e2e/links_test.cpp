// Sign-in links at launch and from later launches, and downloads saved
// through the real bridge, in the real shell under the X server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/run.h"
#include "links/links.h"
#include "support/bus.h"
#include "support/shell_probe.h"
#include "tray/tray.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fw::Json;

namespace {

// The address the main window's document was loaded from (the page may
// rewrite its own address afterwards).
std::string loaded_address(ShellProbe& p) {
  auto r = p.js("main", "return performance.getEntriesByType('navigation')[0]?.name ?? location.href;");
  return r && r->is_string() ? r->get<std::string>() : "none";
}

bool visible(ShellProbe& p) {
  auto main = p.app().get_window("main");
  return main && main->is_visible() == true;
}

}  // namespace

// The shell started with a link has to see that link as the one argument
// on its own command line, so the test below starts a fresh copy of this
// binary with the link as its argument and this (otherwise never run) test
// selected: it runs the shell with a probe that reports into a file.
TEST(SignInLinks, DISABLED_ShellStartedWithALink) {
  const char* report = std::getenv("E2E_SIGNIN_CHILD");
  if (!report) GTEST_SKIP();
  int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  kestrune::set_after_setup_for_tests([fd](fw::App& app) {
    std::thread([fd, handle = app.handle()] {
      ShellProbe p(handle, fd);
      if (!p.wait_page()) p.report("page did not load");
      p.report("launch " + loaded_address(p));

      // A later launch hands its link over and ends; the window follows it.
      // The link is read as a browser reads it: the line break goes and a
      // '%' that starts no escape stays.
      auto main = p.app().get_window("main");
      main->hide();
      eventually([&] { return !visible(p); }, 5s);
      auto second = run({KESTRUNE_EXE, "app.kestrune://auth/settings?error_description=100%\n#message=Done"}, 30s);
      p.report("second exit " + std::to_string(second.code));
      bool moved = p.wait_js("main", "return location.pathname === '/settings';", 15s) && p.wait_page();
      p.report(std::string("second ") + (moved ? loaded_address(p) : "stayed"));
      p.report(std::string("shown ") + (eventually([&] { return visible(p); }, 10s) ? "yes" : "no"));

      // Once the quit sequence has started, a link changes nothing: the
      // page may be saving its work.
      kestrune::tray::QUITTING.store(true);
      auto third = run({KESTRUNE_EXE, "app.kestrune://auth/?code=3"}, 30s);
      p.report("third exit " + std::to_string(third.code));
      std::this_thread::sleep_for(1s);
      p.report("after quit " + loaded_address(p));
      _exit(0);
    }).detach();
  });
  kestrune::run();
}

TEST(SignInLinks, ArriveAtLaunchAndFromLaterLaunches) {
  PrivateBus bus;
  TempDir home;
  const std::string report = home.path() + "/report";
  Process shell({fs::read_symlink("/proc/self/exe").string(), "app.kestrune://auth/?code=1"},
                {{"E2E_SIGNIN_CHILD", report},
                 {"GTEST_FILTER", "SignInLinks.DISABLED_ShellStartedWithALink"},
                 {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"},
                 {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-system-bus"},
                 {"XDG_CONFIG_HOME", home.path() + "/c"},
                 {"XDG_CACHE_HOME", home.path() + "/k"},
                 {"XDG_DATA_HOME", home.path() + "/d"},
                 {"NO_AT_BRIDGE", "1"}});
  auto status = shell.wait(120s);
  ASSERT_TRUE(status.exited) << shell.stderr_text();
  const std::string out = fs::exists(report) ? read_file(report) : "";
  const std::string want = "launch app://localhost/?code=1\n"
                           "second exit 0\n"
                           "second app://localhost/settings?error_description=100%\n"
                           "shown yes\n"
                           "third exit 0\n"
                           "after quit app://localhost/settings?error_description=100%\n";
  EXPECT_EQ(out, want) << shell.stderr_text();
}

namespace {

// Saves `text` as `name` through the page's bridge, the way the page does.
Json save(ShellProbe& p, const std::string& name, const std::string& text) {
  return *p.js("main", "try { return {ok: await window.__WEBVIEW_BRIDGE__.invoke('save_download', "
                       "new TextEncoder().encode(" + Json(text).dump() +
                           "), {headers: {'x-file-name': encodeURIComponent(" + Json(name).dump() +
                           ")}})}; } catch (e) { return {err: e}; }");
}

}  // namespace

TEST(SaveDownloads, ThroughTheRealBridge) {
  TempDir home;
  const std::string downloads = home.path() + "/My Downloads";
  fs::create_directories(home.path() + "/config");
  fs::create_directories(downloads);
  write_file(home.path() + "/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads + "\"\n");
  ShellOptions opts;
  opts.home = home.path();
  auto run = run_shell(
      [&](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        for (const char* text : {"one", "two", "three"}) p.report(save(p, "My Notes.md", text).dump());
        // A NUL in the name ("%00" in the header) is a control character like
        // any other.
        p.report(save(p, std::string("a\0b.txt", 7), "nul").dump());
        p.report(p.invoke("main", "save_download", {{"name", "x"}}).dump());
        // The page's own save says where the file went, not under which
        // name: the shell may have chosen another one.
        auto toast = p.js("main", R"JS(
          const { saveFile } = await import('/assets/downloads.js');
          await saveFile('Plan: week 1.csv', new TextEncoder().encode('a,b'), 'text/csv');
          return [...document.querySelectorAll('.toast strong')].map((t) => t.textContent).join('|');)JS");
        p.report("toast " + (toast ? toast->dump() : "none"));
        // Links written in notes: only what the shell would open becomes one.
        auto found = p.js("main", R"JS(
          const { linksIn } = await import('/assets/links/found.js');
          return linksIn('see https://x.org/a. or javascript://%0aalert(1), data://x, someapp://open, mailto:a@b!');)JS");
        p.report("found " + (found ? found->dump() : "none"));
      },
      opts);
  ASSERT_TRUE(run.status.exited) << run.err;
  const std::vector<std::string> want = {
      Json{{"ok", downloads + "/My Notes.md"}}.dump(),
      Json{{"ok", downloads + "/My Notes (1).md"}}.dump(),
      Json{{"ok", downloads + "/My Notes (2).md"}}.dump(),
      Json{{"ok", downloads + "/a-b.txt"}}.dump(),
      R"({"err":"The file's bytes did not arrive."})",
      R"(toast "Saved to your Downloads folder.")",
      R"(found ["https://x.org/a","someapp://open","mailto:a@b"])",
  };
  EXPECT_EQ(run.lines, want) << run.err;
  EXPECT_EQ(read_file(downloads + "/My Notes.md"), "one");
  EXPECT_EQ(read_file(downloads + "/My Notes (1).md"), "two");
  EXPECT_EQ(read_file(downloads + "/My Notes (2).md"), "three");
  EXPECT_EQ(read_file(downloads + "/Plan- week 1.csv"), "a,b");
}

TEST(SaveDownloads, WithoutADownloadFolderThePathIsUnknown) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    p.report(save(p, "a.txt", "x").dump());
    // The page's own save shows the user the shell's text as it is, and
    // no toast.
    auto told = p.js("main", R"JS(
      const { saveFile } = await import('/assets/downloads.js');
      const shown = await saveFile('a.txt', new TextEncoder().encode('x'), 'text/plain').then(() => 'saved', (e) => e);
      return { shown, toasts: document.querySelectorAll('.toast').length };)JS");
    p.report(told ? told->dump() : "none");
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  const Json told{{"shown", "unknown path"}, {"toasts", 0}};
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"({"err":"unknown path"})", told.dump()})) << run.err;
}

TEST(LinkTables, ThePageHoldsTheShellsValues) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    auto tables = p.js("main", R"JS(
      const { KNOWN_APP_SCHEMES: k, OTHER_APP_REFUSED: r } = await import('/assets/links/tables.js');
      const { mayOpenOtherApp } = await import('/assets/links/links.js');
      const head = 'someapp:';
      return { pattern: k.pattern, schemes: k.schemes, refused: r.schemes, prefixes: r.prefixes,
               bytes: [mayOpenOtherApp(head + '\u00e9'.repeat(1020)), mayOpenOtherApp(head + '\u00e9'.repeat(1020) + 'x')] };)JS");
    p.report(tables ? tables->dump() : "none");
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  Json page = Json::parse(run.lines[0]);
  auto known = kestrune::links::known::read(kestrune::links::known::table_text());
  auto refused = kestrune::links::refused::read(kestrune::links::refused::table_text());
  EXPECT_EQ(page["pattern"], known.pattern);
  EXPECT_EQ(page["schemes"], Json(known.schemes));
  EXPECT_EQ(page["refused"], Json(refused.schemes));
  EXPECT_EQ(page["prefixes"], Json(refused.prefixes));
  // The length rule counts bytes on both sides.
  EXPECT_EQ(page["bytes"], Json::array({true, false}));
}

// As a user meets it: a link written in a task's notes opens in the
// desktop's browser; a link that nothing on the desktop handles says so.
TEST(LinksInTasks, OpenInTheDesktopsBrowser) {
  TempDir home;
  const std::string log = home.path() + "/opened";
  fs::create_directories(home.path() + "/data/applications");
  fs::create_directories(home.path() + "/config");
  const std::string script = home.path() + "/browser.sh";
  // The log appears whole or not at all: the test reads it as soon as it
  // exists.
  // It also notes whether it inherited the shell's own drawing switch: a
  // browser started for the user gets the user's environment.
  write_file(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" \"${WEBKIT_DISABLE_COMPOSITING_MODE-unset}\" > \"" + log +
                         ".part\" && mv \"" + log + ".part\" \"" + log + "\"\n");
  fs::permissions(script, fs::perms::owner_all);
  write_file(home.path() + "/data/applications/test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + script +
                 " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(home.path() + "/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  ShellOptions opts;
  opts.home = home.path();
  auto run = run_shell(
      [&](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        p.js("main",
             "localStorage.setItem('kestrune.user', JSON.stringify({name: 'Maya'}));"
             "localStorage.setItem('kestrune.tasks', JSON.stringify([{id: 't1', title: 'Plan', notes: "
             "'See https://example.org/plan?x=1&y=2. Then webcal://cal.example/family.ics', due: '', remindAt: '', "
             "done: false, createdAt: 1, updatedAt: 1}]));"
             "history.replaceState(null, '', '/task/t1'); document.documentElement.dataset.ready = 'no';"
             "setTimeout(() => location.reload()); return 1;");
        if (!p.wait_page() || !p.wait_js("main", "return document.querySelectorAll('.found-links a').length === 2;"))
          return p.report("no links in the task");
        p.js("main", "document.querySelector('.found-links a').click(); return 1;");
        p.report(std::string("browser ") +
                 (eventually([&] { return fs::exists(log); }, 15s) ? read_file(log) : "not started"));
        p.js("main", "document.querySelectorAll('.found-links a')[1].click(); return 1;");
        bool told = p.wait_js("main", "return document.querySelector('.toast strong')?.textContent === 'The link did not open.';");
        p.report(std::string("no handler ") + (told ? "told" : "silent"));
      },
      opts);
  ASSERT_TRUE(run.status.exited) << run.err;
  const char* users_switch = getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  const std::string inherited = users_switch ? users_switch : "unset";
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{"browser 1|https://example.org/plan?x=1&y=2|" + inherited + "|", "no handler told"}))
      << run.err;
}
