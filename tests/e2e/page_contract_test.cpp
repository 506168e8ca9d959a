// The built-in planner page in the real shell: what it sends at start, how it
// answers the shell's events (dispatched with the shell's own script texts),
// which links it hands to the shell, and the addresses it builds.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "session_end/session_end.h"
#include "support/shell_probe.h"
#include "tray/tray.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

// Checks, in the running shell, how the planner page answers the events the shell dispatches into
// its windows, what it reports back to the shell, and which links and addresses it accepts. tell
// evaluates a script without waiting for a result. text runs a script and flattens its answer to a
// string, and reload runs a setup script and then loads the page again. Each test runs a probe
// inside run_shell, reports short lines, and asserts on those lines after the shell has exited.
// Most tests seed localStorage with a signed-in user and one task, then reload, so the page starts
// from that stored state.
const std::string kQuit = "window.dispatchEvent(new Event('app:desktop-quit'))";
const std::string kAddTask = "window.dispatchEvent(new Event('app:desktop-add-task'))";

// The number goes in detail.session, and the test expects the page to confirm that same number to
// the shell once its saves are done. For example, session_end(2) should lead to 2 being confirmed.
std::string session_end(unsigned n) {
  return "window.dispatchEvent(new CustomEvent('app:desktop-session-end', { detail: { session: " + std::to_string(n) +
         " } }))";
}

// detail is serialised as JSON, so strings arrive quoted and escaped, while 42 or null arrive as a
// number or null. The invalid-path test relies on this.
std::string open_event(const Json& detail) {
  return "window.dispatchEvent(new CustomEvent('app:desktop-open', { detail: " + detail.dump() + " }))";
}

// Nothing is awaited, so the dispatch happens and the probe moves on at once. Pairs of tell calls
// therefore reach the page back to back.
void tell(ShellProbe& p, const std::string& script, const std::string& label = "main") {
  p.app().get_window(label)->eval(script);
}

// A string result is returned as is, and any other JSON value is dumped. "no answer" is returned
// when js gives back nothing within `limit`.
std::string text(ShellProbe& p, const std::string& body, const std::string& label = "main",
                 std::chrono::milliseconds limit = 10s) {
  auto r = p.js(label, body, limit);
  return r && r->is_string() ? r->get<std::string>() : (r ? r->dump() : "no answer");
}

// Reads the flag straight from the shell's tray state rather than asking the page. The flag is
// atomic, hence load().
bool tray_on(ShellProbe& p) { return p.app().state<kestrune::tray::TrayMode>().enabled.load(); }

// Runs `setup` in the page, then loads the page afresh.
bool reload(ShellProbe& p, const std::string& setup = "", const std::string& label = "main") {
  // ready is set to 'no' so that wait_page waits for the new page instead of returning on the old
  // one. The reload is deferred so js still gets its 1 back. setup runs first, so its storage
  // changes are what the new page reads at start.
  p.js(label, setup + "; document.documentElement.dataset.ready = 'no'; setTimeout(() => location.reload()); return 1;");
  return p.wait_page(label);
}

// A stored user and one open task with id t1. Tests that need them reload after writing them, so
// the page reads them at start.
const std::string kSignedIn =
    "localStorage.setItem('kestrune.user', JSON.stringify({name: 'Maya'}));"
    "localStorage.setItem('kestrune.tasks', JSON.stringify([{id: 't1', title: 'Water the plants', notes: '', due: '', "
    "remindAt: '', done: false, createdAt: 1, updatedAt: 1}]))";

void open_widget(ShellProbe& p, const std::string& kind) {
  // The window is built on the app's thread through post. Its label is "widget-" plus the kind,
  // which is the label wait_page and text use. The initialization script sets
  // window.__DESKTOP_WIDGET__ to the kind as a JSON string, and that global is what distinguishes
  // the widget from the main page.
  p.app().post([app = p.app(), kind] {
    fw::WindowConfig c;
    c.label = "widget-" + kind;
    c.url = fw::StartAddress::app("index.html");
    c.width = 300;
    c.height = 340;
    c.decorations = false;
    (void)fw::WindowBuilder(app, c).initialization_script("window.__DESKTOP_WIDGET__ = " + Json(kind).dump() + ";").build();
  });
}

TEST(PageContract, TrayModeIsSentFromStorageAtStart) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    struct Case {
      const char* name;
      const char* setup;
      bool starting;
    };
    // Each case sets the shell's flag to the opposite of the expected result before the reload.
    // The check therefore passes only if the page sent its mode at start. No key gives on, '0'
    // gives off and '1' gives on.
    for (const Case& c : {Case{"absent", "localStorage.removeItem('keepInTray')", false},
                          Case{"0", "localStorage.setItem('keepInTray', '0')", true},
                          Case{"1", "localStorage.setItem('keepInTray', '1')", false}}) {
      p.app().state<kestrune::tray::TrayMode>().enabled = c.starting;
      if (!reload(p, c.setup)) return p.report("page did not reload");
      p.report(std::string(c.name) + (tray_on(p) ? " on" : " off"));
    }
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("absent on")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("0 off"));
  EXPECT_TRUE(run.has("1 on"));
}

TEST(PageContract, WidgetPageSendsNoTrayModeAndIgnoresQuit) {
  auto run = run_shell([](ShellProbe& p) {
    // With keepInTray at '0', the main page turns the tray off at start. The flag is then forced
    // on, so a widget that sent its own mode from storage would show as "tray off".
    if (!p.wait_page() || !reload(p, kSignedIn + "; localStorage.setItem('keepInTray', '0')")) return p.report("no page");
    p.app().state<kestrune::tray::TrayMode>().enabled = true;
    open_widget(p, "focus");
    if (!p.wait_page("widget-focus")) return p.report("widget did not load");
    p.report("widget " + text(p, "return document.querySelector('.widget-title')?.textContent ?? 'none';", "widget-focus"));
    // The check passes only when the header and the title inside it both carry data-drag-region.
    p.report("drag " + text(p, "return String(!!document.querySelector('.widget-header[data-drag-region] .widget-title[data-drag-region]'));", "widget-focus"));
    p.report(std::string("tray ") + (tray_on(p) ? "on" : "off"));
    tell(p, kQuit, "widget-focus");
    // The widget must still answer a script after a second and a half, showing that quit sent to a
    // widget did not end the shell.
    std::this_thread::sleep_for(1500ms);
    p.report("after quit " + text(p, "return 'running';", "widget-focus"));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("widget Focus")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("drag true"));
  EXPECT_TRUE(run.has("tray on"));
  EXPECT_TRUE(run.has("after quit running"));
}

TEST(PageContract, QuitRunsTheSaveHooksOnceThenQuits) {
  ShellOptions options;
  options.keep_running = true;
  auto run = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        // The hook counts its runs and returns a promise that stays pending until window.saved is
        // called. This holds the quit inside its save step while the second quit arrives.
        p.js("main",
             "const { addSaveHook } = await import('/assets/boundary/hooks.js');"
             "window.saveRuns = 0;"
             "addSaveHook(() => { window.saveRuns++; return new Promise((done) => { window.saved = done; }); }); return 1;");
        tell(p, kQuit);
        tell(p, kQuit);
        // Both events are dispatched before this script runs; the save
        // lasts until it is let go.
        p.wait_js("main", "return window.saveRuns > 0;");
        // saveRuns must read 1 even though two quit events were dispatched. A 2 would mean the
        // second quit started the hooks again.
        p.report("runs while saving " + text(p, "return String(window.saveRuns);"));
        // Releasing the save lets the held quit finish, and the test then expects the shell to
        // exit with code 0.
        tell(p, "window.saved()");
      },
      options);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(run.has("runs while saving 1")) << ::testing::PrintToString(run.lines);
}

TEST(PageContract, SessionEndsSaveInTurnAndConfirmTheirNumbers) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page() || !reload(p, kSignedIn)) return p.report("no page");
    // An event without a number is confirmed as 0: before any handshake that
    // sets the confirmation time.
    tell(p, "window.dispatchEvent(new Event('app:desktop-session-end'))");
    // The shell's session-end record is read directly. saved_at gaining a value shows that a
    // confirmation arrived, here the one for an event without a number.
    bool zero = eventually([] { return kestrune::session_end::snapshot().saved_at.has_value(); }, 5s);
    p.report(std::string("confirmed 0 ") + (zero ? "yes" : "no"));

    // An unsaved draft in the composer, and a slow hook that logs its runs.
    p.js("main",
         "history.pushState(null, '', '/inbox?compose=1'); dispatchEvent(new PopStateEvent('popstate'));"
         "const title = document.querySelector('.composer input[type=text]'); title.value = 'Buy stamps';"
         "const { addSaveHook } = await import('/assets/boundary/hooks.js');"
         "window.saveLog = [];"
         "addSaveHook(async () => { window.saveLog.push('start'); await new Promise((d) => setTimeout(d, 600));"
         " window.saveLog.push('end'); }); return 1;");
    // The second session end arrives while the first one's slow hook is still running. Its saves
    // must wait for the first to finish rather than run beside them.
    tell(p, session_end(1));
    tell(p, session_end(2));
    // seen starts with the highest number confirmed so far, 0 after the step above. Each new value
    // seen while polling is added, so confirmations of 1 and then 2 give "012". A skipped 1 would
    // give "02".
    std::vector<std::uint32_t> seen{kestrune::session_end::snapshot().highest_saved};
    eventually(
        [&] {
          auto now = kestrune::session_end::snapshot().highest_saved;
          if (now != seen.back()) seen.push_back(now);
          return now == 2;
        },
        20s);
    std::string order;
    for (auto n : seen) order += std::to_string(n);
    p.report("highest " + order);
    // Hook runs taken in turn log "start,end,start,end", while overlapping runs would log
    // "start,start,end,end".
    p.report("runs " + text(p, "return window.saveLog.join(',');"));
    // The composer's unsaved title must have been stored as a task by the session-end save.
    p.report("draft saved " + text(p, "return String(JSON.parse(localStorage.getItem('kestrune.tasks')).some((t) => t.title === 'Buy stamps'));"));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("confirmed 0 yes")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("highest 012"));
  EXPECT_TRUE(run.has("runs start,end,start,end"));
  EXPECT_TRUE(run.has("draft saved true"));
}

TEST(PageContract, ShellRequestsOpenOnlyValidAppPaths) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page() || !reload(p, kSignedIn)) return p.report("no page");
    const std::string where = "return location.pathname + location.search;";
    // A protocol-relative address, a path containing a backslash, a number and null are each
    // dispatched. None of them may move the page away from /.
    for (const Json& detail : {Json("//evil.example/x"), Json("/a\\b"), Json(42), Json(nullptr)}) tell(p, open_event(detail));
    // Allows half a second for any navigation to show before the path is read.
    std::this_thread::sleep_for(500ms);
    p.report("after invalid " + text(p, where));

    // A valid app path opens the editor for t1, whose title comes from the seeded storage.
    tell(p, open_event("/task/t1"));
    p.wait_js("main", "return location.pathname === '/task/t1';");
    p.report("task " + text(p, "return document.querySelector('.editor input')?.value ?? 'none';"));

    tell(p, kAddTask);
    p.wait_js("main", "return !!document.querySelector('.composer');");
    p.report("add task " + text(p, where));

    // While a focus session runs, the page asks first.
    p.js("main", "history.pushState(null, '', '/focus'); dispatchEvent(new PopStateEvent('popstate'));"
                 "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Start focus').click(); return 1;");
    // The script clicks the open dialog's button whose text replaces %s and returns the dialog's
    // heading, or "no dialog" when no dialog is open.
    const std::string answer = "const d = document.querySelector('dialog[open]'); if (!d) return 'no dialog';"
                               "const t = d.querySelector('h2').textContent;"
                               "[...d.querySelectorAll('button')].find((b) => b.textContent === '%s').click(); return t;";
    // Keeping focus must leave the page on /focus, and ending it must let the requested /habits
    // open.
    for (auto [choice, goes_to] : {std::pair{"Keep focusing", "/focus"}, std::pair{"End focus", "/habits"}}) {
      tell(p, open_event("/habits"));
      p.wait_js("main", "return !!document.querySelector('dialog[open]');");
      std::string script = answer;
      script.replace(script.find("%s"), 2, choice);
      p.report(std::string(choice) + ": " + text(p, script));
      // Time for a move that should not happen, then for the one that should.
      std::this_thread::sleep_for(300ms);
      p.wait_js("main", "return location.pathname === " + Json(goes_to).dump() + ";");
      p.report(std::string(choice) + " at " + text(p, where));
    }
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("after invalid /")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("task Water the plants"));
  EXPECT_TRUE(run.has("add task /inbox?compose=1"));
  EXPECT_TRUE(run.has("Keep focusing: End your focus?"));
  EXPECT_TRUE(run.has("Keep focusing at /focus"));
  EXPECT_TRUE(run.has("End focus: End your focus?"));
  EXPECT_TRUE(run.has("End focus at /habits"));
}

TEST(PageContract, LinksLeaveThroughTheShellByTheTables) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    // The page's copies of the tables, on the cases both sides must agree on.
    p.report("tables " + text(p, R"JS(
      const { isKnownLink, mayOpenOtherApp } = await import('/assets/links/links.js');
      const known = { 'https://x/a?b=c': true, 'http://9x/': true, 'https://_x': true, 'HTTPS://x': false, 'https://': false,
        'https://-x': false, 'https://a b': false, 'tel:+123': true, 'tel:': false, 'tel:-1': false, 'mailto:-x': false,
        'webcal://x/y.ics': true, 'spotify:track:1': true, 'facetime-audio:123': true, 'Webcal://x': false, 'sms:': false,
        'about:blank': false, 'https://x\n': false, 'webcal://a\u00a0b': true };
      const other = { 'someapp://open?x=1': true, 'SomeApp://x': true, 'x-y.z+w:a': true, 'webcal://x': true,
        'HTTP://x': false, 'mailto:x': false, 'file:///x': false, 'javascript:x': false, 'app.kestrune://auth': false,
        'app://localhost/': false, 'MS-Settings:display': false, 'vnd.msx:x': false, 'C:/x': false, 'ab:': false,
        '1app://x': false, 'my_app://x': false, 'webcal://a\u00a0b': false, 'abc:%0A': false, 'abc:%20': false,
        'abc:%2F': true, 'a%20b:x': false, 'a\\b:x': false, 'abc:x\u200b': true };
      const wrong = [...Object.entries(known).filter(([l, want]) => isKnownLink(l) !== want),
                     ...Object.entries(other).filter(([l, want]) => mayOpenOtherApp(l) !== want)];
      return wrong.length ? JSON.stringify(wrong) : 'agree';)JS"));

    // Waits in the page until `ready()` holds or `ms` have passed.
    const std::string until = R"JS(
      const until = async (ready, ms) => {
        for (const end = Date.now() + ms; !ready() && Date.now() < end;) await new Promise((d) => setTimeout(d, 20));
        return ready();
      };)JS";
    // Clicks on real links: what the page cancels, asks and reports.
    const std::string click = until + R"JS(
      window.linkLog = [];
      console.error = (...args) => window.linkLog.push(args[0]);
      const a = document.createElement('a'); a.href = '%s'; a.textContent = 'link'; document.body.append(a);
      let cancelled = null;
      addEventListener('click', (e) => { cancelled = e.defaultPrevented; e.preventDefault(); }, { once: true });
      a.click(); a.remove();
      // A link the page took over shows its dialog or, once the shell has
      // answered the link command, its report; one it left alone has a
      // second to show anything it should not.
      if (cancelled) await until(() => document.querySelector('dialog[open]') || window.linkLog.length, 10000);
      else await new Promise((d) => setTimeout(d, 1000));
      const dialog = document.querySelector('dialog[open]');
      const title = dialog ? dialog.querySelector('h2').textContent : 'no dialog';
      if (dialog) {
        [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Open').click();
        await until(() => window.linkLog.length, 10000);
      }
      return [cancelled, title, window.linkLog.join('|')].join(' / ');)JS";
    for (const char* link : {"mailto:someone@example.com", "someapp://open?x=1", "file:///etc/hostname"}) {
      std::string script = click;
      script.replace(script.find("%s"), 2, link);
      // The limit is 30 seconds because the script can wait through two spells of up to 10 seconds
      // each: one for the dialog or log, and one after Open is clicked.
      p.report(std::string(link) + " " + text(p, script, "main", 30s));
    }
    // window.open on a mailto link must give the page null while still passing the link to the
    // shell. The shell's rejection then shows up in the captured console.error log.
    p.report("window.open " + text(p, until + "const w = window.open('mailto:someone@example.com');"
                                              "await until(() => window.linkLog.length, 10000);"
                                              "return String(w) + ' ' + window.linkLog.join('|');",
                                    "main", 30s));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("tables agree")) << ::testing::PrintToString(run.lines);
  // The link commands are answered by the shell; any rejection is reported.
  EXPECT_TRUE(run.has("mailto:someone@example.com true / no dialog / Could not open the link"));
  // Only the other-app link asks first. After Open is clicked, that link also goes to the shell
  // and is rejected.
  EXPECT_TRUE(run.has("someapp://open?x=1 true / Open in another app? / Could not open the link"));
  EXPECT_TRUE(run.has("file:///etc/hostname false / no dialog / "));
  EXPECT_TRUE(run.has("window.open null Could not open the link"));
}

TEST(PageContract, LessonMediaAndReturnAddresses) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    p.report("addresses " + text(p, R"JS(
      const { lessonMediaAddress } = await import('/assets/lessons.js');
      const { returnAddress } = await import('/assets/auth.js');
      const signed = 'https://lesson-media-stores.kestrune.app/storage/v1/object/sign/';
      const hex = 'ab'.repeat(32);
      const cases = [
        [lessonMediaAddress(signed + 'lesson-images/x/a.png?token=abc.D_-1'), 'lessonmedia://localhost/lesson-images%2Fx%2Fa.png%3Ftoken%3Dabc.D_-1'],
        [lessonMediaAddress(signed + 'lesson-images/x/a.png?token=a&token=b'), null],
        [lessonMediaAddress(signed + 'lesson-images/x/a.png?token=a&size=2'), null],
        [lessonMediaAddress(signed + 'lesson-images/x/a.png?token=a+b'), null],
        [lessonMediaAddress(signed + 'lesson-video/x/a.png?token=a'), null],
        [lessonMediaAddress(signed + 'lesson-audio?token=a'), null],
        [lessonMediaAddress(signed + 'lesson-audio/a//b.mp3?token=a'), null],
        [lessonMediaAddress(signed + 'lesson-audio/a/../b.mp3?token=a'), null],
        [lessonMediaAddress('https://other.example/storage/v1/object/sign/lesson-audio/a.mp3?token=a'), null],
        [returnAddress({ pathname: '/inbox', search: '?compose=1' }), 'app.kestrune://auth/'],
        [returnAddress({ pathname: '/invite/' + hex, search: '?from=mail' }), 'app.kestrune://auth/invite/' + hex + '?from=mail'],
        [returnAddress({ pathname: '/invite/' + hex + 'a', search: '' }), 'app.kestrune://auth/'],
        [returnAddress({ pathname: '/oauth/consent', search: '?client=x' }), 'app.kestrune://auth/oauth/consent?client=x'],
      ];
      const wrong = cases.map(([got, want], i) => got === want ? null : `${i}: ${got}`).filter(Boolean);
      return wrong.length ? wrong.join(', ') : 'right';)JS"));

    // Lesson audio on desktop Linux plays from an in-page copy of the whole
    // file; the answers of the shell are stood in for here.
    p.report("audio " + text(p, R"JS(
      const { lessonAudioSource, audioCopies } = await import('/assets/lessons.js');
      const signed = (name) => `https://lesson-media-stores.kestrune.app/storage/v1/object/sign/lesson-audio/${name}.mp3?token=t`;
      const fetched = [];
      let answer = () => new Response('', { status: 413 });
      window.fetch = async (url) => (fetched.push(url), answer());
      const out = [];
      out.push(await lessonAudioSource(signed('big')) === signed('big'));
      answer = () => new Response(new Uint8Array(10), { status: 200 });
      out.push(await lessonAudioSource(signed('big')) === signed('big'));
      out.push(fetched.length, fetched[0].endsWith('%3Ftoken%3Dt?whole'));
      answer = () => new Response('', { status: 503 });
      out.push(await lessonAudioSource(signed('down')) === signed('down'));
      answer = () => new Response(new Uint8Array(10), { status: 200 });
      const copy = await lessonAudioSource(signed('small'));
      out.push(copy.startsWith('blob:'), await lessonAudioSource(signed('small')) === copy, fetched.length);
      for (let i = 0; i < 35; i++) await lessonAudioSource(signed('n' + i));
      out.push(audioCopies().count);
      answer = () => new Response(new Uint8Array(5_000_000), { status: 200 });
      for (let i = 0; i < 9; i++) await lessonAudioSource(signed('large' + i));
      out.push(audioCopies().count, audioCopies().bytes <= 41943040);
      return out.join(' ');)JS"));
  });
  // In the audio line, a fetch count of 1 after two calls for "big" shows that the 413 was
  // remembered. A count of 3 after "down" and "small" twice shows the copy was reused. Eight
  // copies of 5,000,000 bytes make 40,000,000, which is under 41,943,040, while a ninth would not
  // fit, so the count after nine large files is 8.
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("addresses right")) << ::testing::PrintToString(run.lines);
  // 413: the signed address, and no second fetch of it; another failure:
  // the signed address this time; a copy is reused; at most 30 copies and
  // 41,943,040 bytes of them.
  EXPECT_TRUE(run.has("audio true true 1 true true true true 3 30 8 true"));
}

TEST(PageContract, ThemeChangesReachTheWindowTitleBar) {
  auto run = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    // Reads the theme the shell has set on the main window's title bar: "none", "dark" or "light".
    auto theme = [&] {
      auto t = p.app().get_window("main")->theme();
      return !t ? "none" : *t == fw::Theme::Dark ? "dark" : "light";
    };
    // Each step polls for up to 15 seconds and otherwise reports the theme it saw, so a failure
    // shows the actual state.
    p.report(std::string("start ") + (eventually([&] { return std::string(theme()) == "light"; }, 15s) ? "light" : theme()));
    // The only input is data-theme on the root element. The shell must notice the change itself
    // and update the title bar.
    p.js("main", "document.documentElement.dataset.theme = 'dark'; return 1;");
    p.report(std::string("dark ") + (eventually([&] { return std::string(theme()) == "dark"; }, 15s) ? "dark" : theme()));
    p.js("main", "document.documentElement.dataset.theme = 'light'; return 1;");
    p.report(std::string("light ") + (eventually([&] { return std::string(theme()) == "light"; }, 15s) ? "light" : theme()));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("start light")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has("dark dark"));
  EXPECT_TRUE(run.has("light light"));
}

}  // namespace

// Quitting from the tray with an edit still open in the composer: the page
// saves it before it answers, and the next start shows it.
TEST(PageContract, QuitWithAnUnsavedEditKeepsItForTheNextStart) {
  // Both runs use this home directory, so the second start reads the storage that the first run
  // left behind.
  TempDir home;
  ShellOptions options;
  options.home = home.path();
  options.keep_running = true;
  auto first = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page() || !reload(p, kSignedIn)) return p.report("no page");
        p.js("main",
             "history.pushState(null, '', '/inbox?compose=1'); dispatchEvent(new PopStateEvent('popstate'));"
             "document.querySelector('.composer input[type=text]').value = 'Post the parcel'; return 1;");
        // The quit comes through the shell's tray path rather than a page event, while the
        // composer's title is still unsaved.
        kestrune::tray::request_quit(p.app());
      },
      options);
  ASSERT_TRUE(first.status.exited) << first.err;
  EXPECT_EQ(first.status.code, 0);

  options.keep_running = false;
  auto second = run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        // `|| '[]'` makes missing storage read as an empty task list, so the result is "kept
        // false" rather than an exception.
        p.report("kept " + text(p, "return String(JSON.parse(localStorage.getItem('kestrune.tasks') || '[]')"
                                   ".some((t) => t.title === 'Post the parcel'));"));
      },
      options);
  EXPECT_TRUE(second.has("kept true")) << ::testing::PrintToString(second.lines) << second.err;
}
