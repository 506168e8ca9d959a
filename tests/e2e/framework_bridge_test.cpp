// The page bridge end to end with the shell's command handler: a small
// application of the framework in a child process, one built-in page in a
// real web view, the shell's dispatcher with serving functions that echo
// what reached them. What crosses the boundary: raw bytes and request
// headers, JSON arguments, the order of answers of a slow background command
// and an immediate one, and the origin check for a page on another scheme.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/commands.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;
namespace cmd = kestrune::commands;

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bridge</title></head><body>bridge</body></html>";

// A 32-bit FNV-1a hash with the same offset basis and prime that the page's script uses (there
// with Math.imul and >>> 0), so a length and a hash can show that a megabyte crossed intact
// without sending it back. An empty input returns the offset basis 0x811c9dc5 unchanged, which the
// empty-body check expects.
std::uint32_t fnv1a(const std::string& bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// Header names are matched without regard to case, and the first match wins. The result is null
// when the header is absent, which the save_download echo turns into a JSON null "name".
const std::string* header(const fw::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (g_ascii_strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return &v;
  return nullptr;
}

// Serving functions that answer with what reached them. `quit_app` only
// notes that it ran.
std::atomic<bool> quit_ran{false};

// Starts from a copy of the shell's own services, so every command not replaced here keeps the
// shell's behaviour. Only these four serving functions echo instead.
std::shared_ptr<const cmd::Services> echo_services() {
  auto s = std::make_shared<cmd::Services>(*cmd::shell_services());
  // Only sets the flag and leaves the process running, so a test can ask whether quit_app got
  // through.
  s->quit_app = [](const fw::AppHandle&) { quit_ran = true; };
  s->set_tray_mode = [](const fw::AppHandle&, kestrune::tray::TrayMode& m, bool on) { m.enabled = on; };
  // A bytes payload is reported by its length and hash rather than echoed, while a JSON payload
  // comes back whole. Either way "name" carries the x-file-name header as it arrived, still
  // percent-encoded.
  s->save_download = [](const fw::AppHandle&, const kestrune::decode::Payload& p, const fw::Headers& headers) {
    Json out;
    if (const auto* bytes = std::get_if<std::string>(&p)) {
      out = {{"kind", "bytes"}, {"len", bytes->size()}, {"fnv", fnv1a(*bytes)}};
    } else {
      out = {{"kind", "json"}, {"value", std::get<Json>(p)}};
    }
    const std::string* name = header(headers, "x-file-name");
    out["name"] = name ? Json(*name) : Json();
    return fw::Outcome::ok(out);
  };
  // Stands for a notification that waits for the user.
  s->show_notification = [](const fw::AppHandle&, const kestrune::notify::Request& r, kestrune::notify::Done done) {
    // The 1.5 s sleep before `done` is what makes "slow" finish after an immediate command sent
    // later. The ordering test's thresholds of at least 1400 ms and under 1000 ms rest on it.
    if (r.title == "slow") std::this_thread::sleep_for(1500ms);
    Json actions = Json::array();
    // Each decoded action is echoed as an [action, title] pair, so an action sent as an object
    // with extra keys and one sent as a pair come back in the same form.
    for (const auto& a : r.actions) actions.push_back({a.action, a.title});
    done(fw::Outcome::ok(Json{{"title", r.title},
                                      {"body", r.body},
                                      {"actions", actions},
                                      {"openOnClick", r.open_on_click ? Json(*r.open_on_click) : Json()},
                                      {"replaces", r.replaces ? Json(*r.replaces) : Json()}}));
  };
  return s;
}

// Runs the small application in a child process and `probe` on a thread of
// its own once the window exists; the child ends when the probe returns.
ShellRun run_app(const std::function<void(ShellProbe&)>& probe) {
  // The child's private folders are set under this directory before the context is built.
  TempDir home;
  // The child is given 60 s; the run ends when the probe returns.
  return run_in_child(
      [&](int report_fd) {
        use_private_folders(home.path());
        fw::Context ctx;
        ctx.config.product_name = "bridge";
        ctx.config.identifier = "test.bridge";
        fw::WindowConfig main;
        main.label = "main";
        main.title = "bridge";
        ctx.config.windows.push_back(main);
        // The main window is served this one page at the app origin.
        ctx.resolver = one_page(kPage);

        auto services = echo_services();
        fw::Builder builder;
        // Managed states that commands look up through the app; the tests read TrayMode back this
        // way.
        builder.manage(std::make_shared<kestrune::tray::TrayMode>());
        builder.manage(std::make_shared<kestrune::update::PendingUpdate>());
        // A page on another scheme than the app's own.
        builder.add_scheme_handler(
            "lessonmedia", [](fw::AppHandle, fw::SchemeRequest, fw::Responder responder) {
              responder.respond(fw::HttpAnswer{200, {{"Content-Type", "text/html"}}, kPage});
            });
        // Every invoke goes through the shell's real dispatcher, with only the serving functions
        // swapped for the echoing ones.
        builder.invoke_handler([services](fw::AppHandle& app, fw::Invoke&& call) {
          return cmd::dispatch_invoke(app, std::move(call), services);
        });
        run_with_probe(std::move(builder), std::move(ctx), report_fd, probe);
      },
      60s);
}

bool wait_app_page(ShellProbe& p) {
  // The probe waits for both the app origin and a complete load before it invokes anything.
  return p.wait_js("main", "return location.origin === 'app://localhost' && document.readyState === 'complete';");
}

TEST(FrameworkBridge, RawBytesAndHeadersArriveIntact) {
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p)) return p.report("page did not load");
    // Every byte value, a megabyte and a bit (more than one read of the
    // request body), and a percent-encoded file name.
    auto r = p.js("main", R"JS(
      const n = 1048576 + 3;
      const b = new Uint8Array(n);
      for (let i = 0; i < n; i++) b[i] = (i * 7 + 3) & 255;
      let h = 0x811c9dc5;
      for (let i = 0; i < n; i++) { h ^= b[i]; h = Math.imul(h, 0x01000193) >>> 0; }
      const got = await window.__WEBVIEW_BRIDGE__.invoke('save_download', b,
          { headers: { 'x-file-name': 'r%C3%A9sum%C3%A9%20final.pdf' } });
      return { sent: { len: n, fnv: h }, got };
    )JS");
    // "bytes " and "empty " are both 6 characters, which is why the checks parse from substr(6).
    p.report("bytes " + (r ? r->dump() : "none"));
    // A zero-length array still arrives as raw bytes: length 0, the FNV offset basis as its hash,
    // and a null name since no header was sent.
    auto empty = p.js("main", "return await window.__WEBVIEW_BRIDGE__.invoke('save_download', new Uint8Array(0));");
    p.report("empty " + (empty ? empty->dump() : "none"));
    // The same command with a JSON payload: the payload reaches the saver as
    // sent, for it to refuse.
    p.report("json " + p.invoke("main", "save_download", {{"name", "a.txt"}}).dump());
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  // Three lines are expected, in the order reported: bytes, empty, then json.
  ASSERT_EQ(run.lines.size(), 3u) << ::testing::PrintToString(run.lines) << run.err;
  Json bytes = Json::parse(run.lines[0].substr(6));
  EXPECT_EQ(bytes["got"]["kind"], "bytes");
  EXPECT_EQ(bytes["got"]["len"], bytes["sent"]["len"]);
  EXPECT_EQ(bytes["got"]["fnv"], bytes["sent"]["fnv"]);
  EXPECT_EQ(bytes["got"]["name"], "r%C3%A9sum%C3%A9%20final.pdf");
  EXPECT_EQ(Json::parse(run.lines[1].substr(6)),
            (Json{{"kind", "bytes"}, {"len", 0}, {"fnv", 0x811c9dc5u}, {"name", nullptr}}));
  EXPECT_EQ(run.lines[2], R"(json {"ok":{"kind":"json","name":null,"value":{"name":"a.txt"}}})");
}

// A JSON body nested past the depth limit or larger than any command takes
// is refused before it is parsed, with a text that says why; raw bytes have
// no such limit.
TEST(FrameworkBridge, OverDeepAndOversizeJsonBodiesAreRefused) {
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p)) return p.report("page did not load");
    // nest(n) starts from [] and wraps it n-1 times, so it is n arrays deep. The 513th '[' sits at
    // byte 512, where the refusal points. `{"t":""}` is 8 bytes, so 'x' repeated 1048576-8 times
    // makes a body of exactly 1048576 bytes, and 1048576-7 makes one of 1048577.
    auto r = p.js("main", R"JS(
      const bridge = window.__WEBVIEW_BRIDGE__;
      const nest = (n) => { let v = []; for (let i = 1; i < n; i++) v = [v]; return v; };
      const outcome = async (promise) => {
        try { const v = await promise; return 'ok ' + (v.kind === 'bytes' ? v.len : v.kind); }
        catch (e) { return String(e); }
      };
      // A body as it comes, not through JSON.stringify.
      const post = async (body) => {
        const t0 = performance.now();
        const r = await fetch('ipc://localhost/save_download',
            { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
        return [r.status, await r.json(), Math.round(performance.now() - t0)];
      };
      return {
        depth512: await outcome(bridge.invoke('save_download', nest(512))),
        depth513: await outcome(bridge.invoke('save_download', nest(513))),
        at_size_limit: await outcome(bridge.invoke('save_download', { t: 'x'.repeat(1048576 - 8) })),
        over_size_limit: await outcome(bridge.invoke('save_download', { t: 'x'.repeat(1048576 - 7) })),
        brackets_1mib: await post('['.repeat(1048576)),
        brackets_20mb: await post('['.repeat(20000000)),
        raw_8mib: await outcome(bridge.invoke('save_download', new Uint8Array(8 * 1048576))),
      };
    )JS", 50s);  // WebKit carries 30 MB here, slowly on a loaded machine
    // A single line carries every outcome, as JSON.
    p.report(r ? r->dump() : "none");
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << ::testing::PrintToString(run.lines) << run.err;
  Json r = Json::parse(run.lines[0]);
  // A deep body within the size limit is refused for depth, both through the bridge and by a plain
  // fetch, which answers 400.
  const std::string too_deep = "invalid JSON payload: the JSON text nests deeper than 512 arrays and objects at byte 512";
  EXPECT_EQ(r["depth512"], "ok json") << r;
  EXPECT_EQ(r["depth513"], too_deep) << r;
  EXPECT_EQ(r["at_size_limit"], "ok json") << r;
  // One byte over the limit is refused by size, and so is the 20 MB body of '[', which never
  // reaches the depth check.
  EXPECT_EQ(r["over_size_limit"], "invalid JSON payload: 1048577 bytes, more than the 1048576 a command takes") << r;
  EXPECT_EQ(r["brackets_1mib"][0], 400) << r;
  EXPECT_EQ(r["brackets_1mib"][1], too_deep) << r;
  EXPECT_EQ(r["brackets_20mb"][0], 400) << r;
  EXPECT_EQ(r["brackets_20mb"][1], "invalid JSON payload: 20000000 bytes, more than the 1048576 a command takes") << r;
  // 8 × 1048576 = 8388608 raw bytes pass, since raw bytes have no size limit.
  EXPECT_EQ(r["raw_8mib"], "ok 8388608") << r;
  // The refusal times are printed for inspection only; nothing asserts on them.
  std::printf("refusal of 1 MiB of '[': %d ms; of 20 MB: %d ms\n", r["brackets_1mib"][2].get<int>(),
              r["brackets_20mb"][2].get<int>());
}

TEST(FrameworkBridge, JsonArgumentsArriveDecoded) {
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p)) return p.report("page did not load");
    // Quotes, a non-ASCII character and a newline must come back unchanged. The first action is an
    // object with an extra key "x", the second a plain pair.
    p.report(p.invoke("main", "show_notification",
                      {{"title", "Tee \"time\" ☕"},
                       {"body", "line\nnext"},
                       {"actions", Json::array({{{"action", "done"}, {"title", "Done"}, {"x", 1}},
                                                Json::array({"later", "Later"})})},
                       {"openOnClick", nullptr},
                       {"replaces", "task-1"}})
                 .dump());
    // Without "actions" the call is refused by argument decoding, with the same text the real
    // shell gives.
    p.report(p.invoke("main", "show_notification", {{"title", "T"}, {"body", "B"}}).dump());
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 2u) << ::testing::PrintToString(run.lines) << run.err;
  EXPECT_EQ(Json::parse(run.lines[0]),
            (Json{{"ok",
                   {{"title", "Tee \"time\" ☕"},
                    {"body", "line\nnext"},
                    {"actions", Json::array({Json::array({"done", "Done"}), Json::array({"later", "Later"})})},
                    {"openOnClick", nullptr},
                    {"replaces", "task-1"}}}}));
  EXPECT_EQ(Json::parse(run.lines[1]),
            (Json{{"err", "invalid args `actions` for command `show_notification`: command show_notification missing "
                          "required key actions"}}));
}

TEST(FrameworkBridge, ASlowBackgroundCommandDoesNotHoldUpAnImmediateOne) {
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p)) return p.report("page did not load");
    // The slow background command is sent first and the immediate one second; `order` records them
    // in the order their answers arrive.
    auto r = p.js("main", R"JS(
      const order = [];
      const t0 = performance.now();
      const bridge = window.__WEBVIEW_BRIDGE__;
      const slow = bridge.invoke('show_notification', { title: 'slow', body: '', actions: [['a', 'A']] })
          .then(() => order.push(['show_notification', Math.round(performance.now() - t0)]));
      const quick = bridge.invoke('set_tray_mode', { enabled: false })
          .then(() => order.push(['set_tray_mode', Math.round(performance.now() - t0)]));
      await Promise.all([slow, quick]);
      return order;
    )JS");
    p.report(r ? r->dump() : "none");
    // "tray off" confirms that the immediate command really ran, not only answered.
    p.report(std::string("tray ") + (p.app().state<kestrune::tray::TrayMode>().enabled ? "on" : "off"));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 2u) << ::testing::PrintToString(run.lines) << run.err;
  Json order = Json::parse(run.lines[0]);
  ASSERT_EQ(order.size(), 2u) << order;
  EXPECT_EQ(order[0][0], "set_tray_mode");
  EXPECT_LT(order[0][1].get<int>(), 1000) << order;
  EXPECT_EQ(order[1][0], "show_notification");
  EXPECT_GE(order[1][1].get<int>(), 1400) << order;
  EXPECT_EQ(run.lines[1], "tray off");
}

// Pages on the lesson media scheme are not the app's own content: they may
// call no command.
TEST(FrameworkBridge, APageOnAnotherSchemeIsRefused) {
  // The flag starts false for this run; the probe reports whether the echoing quit_app was
  // reached.
  quit_ran = false;
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p)) return p.report("page did not load");
    // The lessonmedia handler serves kPage at this address, so the window shows the same page
    // under another origin.
    p.app().get_window("main")->navigate("lessonmedia://localhost/lesson.html");
    if (!p.wait_js("main", "return location.protocol === 'lessonmedia:' && document.readyState === 'complete';"))
      return p.report("lesson page did not load");
    p.report("quit_app " + p.invoke("main", "quit_app").dump());
    p.report("set_tray_mode " + p.invoke("main", "set_tray_mode", {{"enabled", false}}).dump());
    p.report(std::string("tray ") + (p.app().state<kestrune::tray::TrayMode>().enabled ? "on" : "off"));
    p.report(std::string("quit ran ") + (quit_ran ? "yes" : "no"));
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  // Both commands fail with the ACL text, the tray mode keeps its starting "on", and quit_app
  // never ran, so the refusal happens before any serving function.
  EXPECT_TRUE(run.has(R"(quit_app {"err":"Command quit_app not allowed by ACL"})")) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(run.has(R"(set_tray_mode {"err":"Command set_tray_mode not allowed by ACL"})"));
  EXPECT_TRUE(run.has("tray on"));
  EXPECT_TRUE(run.has("quit ran no"));
}

}  // namespace
