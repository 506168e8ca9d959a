// The hand-over before a logout, end to end: the real shell with its real
// page and its own logout watcher, the desktop portal's session monitor
// played by tests/dbus/portal.py on the shell's session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "lib/run.h"
#include "session_end/session_end.h"
#include "support/bus.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";

// The portal fake's own log (its standard output): one line per call it
// took and per signal it sent, each led by the wall-clock time in seconds.
// The times of the lines that hold `what`, in order.
std::vector<double> logged(const Process& portal, const std::string& what) {
  std::vector<double> at;
  std::istringstream in(portal.stdout_text());
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) at.push_back(std::stod(line.substr(0, line.find(' '))));
  return at;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wall-clock time of a point of the record's monotonic clock, from the
// reading of both clocks with the least time between them.
double wall_time_of(kestrune::session_end::Clock::time_point at) {
  double best_spread = 1e9, offset = 0;
  for (int i = 0; i < 5; ++i) {
    double before = wall_now();
    auto mono = kestrune::session_end::Clock::now();
    double after = wall_now();
    if (after - before < best_spread) {
      best_spread = after - before;
      offset = (before + after) / 2 - std::chrono::duration<double>(mono.time_since_epoch()).count();
    }
  }
  return std::chrono::duration<double>(at.time_since_epoch()).count() + offset;
}

// The session `session` is about to end (state 2).
void query_end(const std::string& bus, const std::string& session) {
  run({"gdbus", "call", "--address", bus, "--dest", kPortal, "--object-path", kPortalPath, "--method",
       "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.portal.Inhibit", "StateChanged", "oa{sv}",
       "[<objectpath '" + session + "'>, <{'session-state': <uint32 2>}>]"});
}

std::string record() {
  auto r = kestrune::session_end::snapshot();
  return "asked " + std::to_string(r.asked) + ", saved " + std::to_string(r.highest_saved) +
         (r.saved_at ? ", confirmed" : "");
}

// Waits for the portal's answer to the `count`th session end and gives, in
// milliseconds after the fake sent that session end, when the page's
// confirmation of `n` reached the record and when the portal was answered
// ("-" for what did not happen). The confirmation time is the record's own,
// carried over from the monotonic clock to the wall clock of the fake's log.
std::string wait_answer(const Process& portal, std::size_t count, std::uint32_t n) {
  bool answered = eventually([&] { return logged(portal, "QueryEndResponse").size() >= count; }, 10s);
  // A confirmation that comes at all has come by now.
  std::this_thread::sleep_for(500ms);
  auto r = kestrune::session_end::snapshot();
  double confirmed_at = 0;
  if (r.highest_saved >= n && r.saved_at)
    confirmed_at = wall_time_of(*r.saved_at);
  auto sent = logged(portal, "StateChanged");
  if (sent.size() < count) return "not sent";
  auto ms = [&](double t) { return std::to_string(std::lround((t - sent[count - 1]) * 1000)); };
  return "confirmed " + (confirmed_at > 0 ? ms(confirmed_at) : std::string("-")) + ", answered " +
         (answered ? ms(logged(portal, "QueryEndResponse")[count - 1]) : std::string("-"));
}

// The two times of a line of wait_answer's, -1 for "-"; nothing when the
// line is missing.
std::optional<std::pair<long, long>> times_of(const std::vector<std::string>& lines, const std::string& prefix) {
  static const std::regex form(R"(confirmed (-|\d+), answered (-|\d+))");
  for (const auto& l : lines) {
    std::smatch m;
    if (l.rfind(prefix, 0) != 0 || !std::regex_search(l, m, form)) continue;
    auto value = [](const std::string& v) { return v == "-" ? -1L : std::stol(v); };
    return std::pair(value(m[1].str()), value(m[2].str()));
  }
  return std::nullopt;
}

}  // namespace

// A logout with the main window: the page is told its number, saves and
// confirms it, and the portal is answered as soon as it did, not after the
// watcher's 0.9 s wait. Without a main window there is nobody to tell and
// the portal is answered at once.
TEST(LogoutHandOver, PageConfirmsThenThePortalIsAnsweredAndWithoutAMainWindowAtOnce) {
  PrivateBus bus;
  auto portal = start_dbusmock(
      bus, {"-t", std::string(KESTRUNE_SOURCE_DIR) + "/tests/dbus/portal.py", "-p", R"({"delay_ms": 0})"}, kPortal,
      false);
  ShellOptions opts;
  opts.session_bus = bus.address();
  const std::string address = bus.address();
  auto result = run_shell(
      [address, fake = portal.get()](ShellProbe& p) {
        if (!p.wait_page()) return p.report("page did not load");
        p.js("main",
             "window.__told = []; addEventListener('app:desktop-session-end', e => __told.push(e.detail.session));"
             "return true;");
        // The shell's watcher has asked for the monitor; signals from here on reach it.
        if (!eventually([&] { return logged(*fake, "CreateMonitor").size() == 1; }, 10s))
          return p.report("no monitor");

        query_end(address, "/s/1");
        p.report("with the page: " + wait_answer(*fake, 1, 1));
        p.report("page told " + p.js("main", "return window.__told;").value_or(Json()).dump());
        p.report("record " + record());

        // Another window keeps the program running while the main one goes.
        auto built = std::make_shared<std::promise<bool>>();
        auto got = built->get_future();
        fw::AppHandle app = p.app();
        app.post([app, built] {
          fw::WindowConfig c;
          c.label = "other";
          c.url = fw::StartAddress::external("about:blank");
          built->set_value(std::holds_alternative<fw::Window>(fw::WindowBuilder(app, c).build()));
        });
        if (got.wait_for(10s) != std::future_status::ready || !got.get()) return p.report("no second window");
        app.get_window("main")->destroy();
        if (!eventually([&] { return !app.get_window("main"); }, 5s)) return p.report("main window still there");
        p.report(std::string("told directly ") + (kestrune::on_session_end(app, 7) ? "yes" : "no"));

        query_end(address, "/s/2");
        p.report("without a main window: " + wait_answer(*fake, 2, 2));
        p.report("record " + record());
      },
      opts);
  ASSERT_TRUE(result.status.exited) << result.err;
  const std::string context = ::testing::PrintToString(result.lines) + "\n" + result.err + "\nportal:\n" +
                              portal->stdout_text();
  const std::vector<std::string> want = {
      "with the page: ",
      "page told [1]",
      "record asked 1, saved 1, confirmed",
      "told directly no",
      "without a main window: ",
      "record asked 2, saved 1",
  };
  ASSERT_EQ(result.lines.size(), want.size()) << context;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(result.lines[i].substr(0, want[i].size()), want[i]) << context;

  // With the page: it confirmed within the watcher's 0.9 s wait, and the
  // portal was answered after that and soon after (the answer is seen
  // through a poll of the fake, so "soon" has some room).
  auto page = times_of(result.lines, "with the page");
  ASSERT_TRUE(page) << context;
  auto [confirmed, answered] = *page;
  EXPECT_GE(confirmed, 0) << context;
  EXPECT_LT(confirmed, 900) << context;
  EXPECT_GE(answered, confirmed) << context;
  EXPECT_LT(answered - confirmed, 500) << context;
  // Without a main window: nobody to wait for, answered before the wait
  // would have ended; nothing confirmed.
  auto alone = times_of(result.lines, "without a main window");
  ASSERT_TRUE(alone) << context;
  EXPECT_EQ(alone->first, -1) << context;
  EXPECT_GE(alone->second, 0) << context;
  EXPECT_LT(alone->second, 900) << context;
}
