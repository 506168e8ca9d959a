// Requests the web view gives up on, end to end: a small application of the
// framework in a child process, two windows on the built-in page, and a
// custom scheme whose handler hands each request to a worker thread that
// asks to be told when the request is given up on and then, depending on
// the address, never answers, answers, streams or drops it. The page aborts
// fetches, leaves the page, or its window is destroyed; the shell must hear
// of each unanswered request within a bounded time, hear nothing of answered
// ones, and let go of every request object either way.
#include <glib-object.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>abandon</title></head><body>abandon</body></html>";

using Clock = std::chrono::steady_clock;

// What the child's scheme handler saw, read by the probe thread of the same
// process.
struct Seen {
  struct Gone {
    Clock::time_point at;
    bool on_main;
  };
  std::mutex mutex;
  std::map<std::string, fw::Responder> held;             // id -> its responder, kept unanswered
  std::map<std::string, Gone> gone;                      // id -> when it was given up on
  std::vector<std::shared_ptr<fw::BodyWriter>> writers;  // open streams

  std::size_t count_held(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [id, r] : held) n += id.rfind(prefix, 0) == 0;
    return n;
  }
  std::size_t count_gone(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [id, g] : gone) n += id.rfind(prefix, 0) == 0;
    return n;
  }
};
Seen seen;

// The request objects WebKit made that are not finalized yet, counted by
// wrapping the class's own construction and finalization. A request the
// shell holds on to after it was answered or given up on stays here.
std::mutex live_mutex;
std::set<GObject*> live_requests;
void (*base_constructed)(GObject*);
void (*base_finalize)(GObject*);

void count_request_objects() {
  auto* klass = G_OBJECT_CLASS(g_type_class_ref(webkit_uri_scheme_request_get_type()));
  base_constructed = klass->constructed;
  base_finalize = klass->finalize;
  klass->constructed = [](GObject* o) {
    {
      std::lock_guard lock(live_mutex);
      live_requests.insert(o);
    }
    if (base_constructed) base_constructed(o);
  };
  klass->finalize = [](GObject* o) {
    {
      std::lock_guard lock(live_mutex);
      live_requests.erase(o);
    }
    base_finalize(o);
  };
}

std::size_t live_request_count() {
  std::lock_guard lock(live_mutex);
  return live_requests.size();
}

// held://localhost/<kind>/<id>. Every kind but "late" asks, from the worker
// and before anything else, to be told when the request is given up on.
void handle(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder) {
  std::thread([app, request = std::move(request), responder]() mutable {
    const std::string path = request.url.substr(std::string("held://localhost/").size());
    const std::string kind = path.substr(0, path.find('/'));
    if (kind != "late") {
      responder.on_abandoned([app, path] {
        std::lock_guard lock(seen.mutex);
        seen.gone.emplace(path, Seen::Gone{Clock::now(), app.on_main_thread()});
      });
    }
    fw::Headers headers{{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "app://localhost"}};
    if (kind == "answer") {
      responder.respond(fw::HttpAnswer{200, headers, "answered"});
    } else if (kind == "stream") {
      auto writer = responder.respond_streaming(fw::HttpAnswer{200, headers, {}});
      writer->write("first chunk", 11);
      std::lock_guard lock(seen.mutex);
      seen.writers.push_back(writer);
    } else if (kind == "drop") {
      // Dropped here: the page gets an error.
    } else {
      std::lock_guard lock(seen.mutex);
      seen.held.emplace(path, responder);
    }
  }).detach();
}

ShellRun run_app(const std::function<void(ShellProbe&)>& probe) {
  TempDir home;
  return run_in_child(
      [&](int report_fd) {
        use_private_folders(home.path());
        count_request_objects();
        fw::Context ctx;
        ctx.config.product_name = "abandon";
        ctx.config.identifier = "test.abandon";
        for (const char* label : {"main", "second"}) {
          fw::WindowConfig w;
          w.label = label;
          w.title = label;
          ctx.config.windows.push_back(w);
        }
        ctx.resolver = one_page(kPage);
        fw::Builder builder;
        builder.add_scheme_handler("held", handle);
        run_with_probe(std::move(builder), std::move(ctx), report_fd, probe);
      },
      90s);
}

bool wait_app_page(ShellProbe& p, const std::string& label) {
  return p.wait_js(label, "return location.origin === 'app://localhost' && document.readyState === 'complete';");
}

// How the requests with ids starting with `prefix` ended, measured from
// `since`: {"asked", "gone", "abandoned", "on_main", "slowest_ms"}.
Json outcome(const std::string& prefix, Clock::time_point since) {
  std::lock_guard lock(seen.mutex);
  std::size_t asked = 0, gone = 0, abandoned = 0, on_main = 0;
  long slowest = 0;
  for (const auto& [id, r] : seen.held) {
    if (id.rfind(prefix, 0) != 0) continue;
    ++asked;
    abandoned += r.abandoned();
  }
  for (const auto& [id, g] : seen.gone) {
    if (id.rfind(prefix, 0) != 0) continue;
    ++gone;
    on_main += g.on_main;
    slowest = std::max(slowest,
                       static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(g.at - since).count()));
  }
  return {{"asked", asked}, {"gone", gone}, {"abandoned", abandoned}, {"on_main", on_main}, {"slowest_ms", slowest}};
}

// Starts `n` fetches of held://localhost/hold/<name>-<i> in window `label`
// and waits until the handler holds them all.
bool start_fetches(ShellProbe& p, const std::string& label, const std::string& name, int n) {
  p.js(label, "window.ac = new AbortController(); for (let i = 0; i < " + std::to_string(n) +
                  "; i++) fetch('held://localhost/hold/" + name +
                  "-' + i, { signal: ac.signal }).catch(() => {});"
                  "return true;");
  return eventually([&] { return seen.count_held("hold/" + name + "-") == static_cast<std::size_t>(n); }, 15s);
}

// Within this time of the page giving up, the shell hears of it (measured:
// a few milliseconds to 130 ms on an idle machine).
constexpr auto kHearsWithin = 3s;

// Each way the web view gives up on unanswered requests: the callback comes
// once per request, on the main thread, within the bound, and the request
// objects are let go although the responders are still kept.
TEST(SchemeAbandon, EveryWayOfGivingUpIsHeardOfAndReleasesTheRequest) {
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p, "main") || !wait_app_page(p, "second")) return p.report("pages did not load");
    struct Case {
      const char* name;
      const char* window;
      int fetches;
      std::function<void()> give_up;
    };
    const Case cases[] = {
        // A hundred at once, as a page that drops a whole list does.
        {"abort", "main", 100, [&] { p.js("main", "ac.abort(); return true;"); }},
        {"leave", "main", 3,
         [&] {
           p.js("main", "setTimeout(() => { location.href = 'app://localhost/index.html?next'; }); return true;");
         }},
        {"destroy", "second", 3, [&] { p.app().get_window("second")->destroy(); }},
    };
    for (const auto& c : cases) {
      if (!start_fetches(p, c.window, c.name, c.fetches)) return p.report(std::string(c.name) + " not asked");
      const std::string prefix = std::string("hold/") + c.name + "-";
      // Nothing is heard while the page still waits.
      std::this_thread::sleep_for(200ms);
      if (seen.count_gone(prefix) != 0) return p.report(std::string(c.name) + " heard of before giving up");
      auto since = Clock::now();
      c.give_up();
      eventually([&] { return seen.count_gone(prefix) == static_cast<std::size_t>(c.fetches); }, kHearsWithin);
      Json out = outcome(prefix, since);
      out["released"] = eventually([] { return live_request_count() == 0; }, 5s);
      p.report(std::string(c.name) + " " + out.dump());
      if (std::string(c.name) == "leave" && !wait_app_page(p, "main")) return p.report("page did not come back");
    }
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 3u) << ::testing::PrintToString(run.lines) << run.err;
  const std::map<std::string, int> fetches{{"abort", 100}, {"leave", 3}, {"destroy", 3}};
  for (const auto& line : run.lines) {
    const std::string name = line.substr(0, line.find(' '));
    ASSERT_TRUE(fetches.count(name)) << line;
    Json out = Json::parse(line.substr(name.size() + 1));
    const int n = fetches.at(name);
    EXPECT_EQ(out["asked"], n) << line;
    EXPECT_EQ(out["gone"], n) << line;
    EXPECT_EQ(out["abandoned"], n) << line;
    EXPECT_EQ(out["on_main"], n) << line;
    EXPECT_TRUE(out["released"].get<bool>()) << line;
    std::printf("%s: %d requests heard of as given up within %ld ms\n", name.c_str(), n, out["slowest_ms"].get<long>());
  }
}

// A request answered (whole, streamed and still open, or with the error of
// a dropped responder) is never reported as given up on, not even when the
// page aborts the stream's fetch and then leaves; a callback set after the
// page gave up on a request comes at once; and the request objects are all
// let go.
TEST(SchemeAbandon, AnsweredRequestsAreNeverHeardOfAndALateCallbackComesAtOnce) {
  auto run = run_app([](ShellProbe& p) {
    if (!wait_app_page(p, "main")) return p.report("page did not load");
    auto answered = p.js("main", R"JS(
      const out = {};
      out.answer = await (await fetch('held://localhost/answer/1')).text();
      window.streamAbort = new AbortController();
      const stream = await fetch('held://localhost/stream/1', { signal: streamAbort.signal });
      const reader = stream.body.getReader();
      out.stream = new TextDecoder().decode((await reader.read()).value);
      out.drop = await fetch('held://localhost/drop/1').then(() => 'answered', (e) => 'failed');
      return out;
    )JS");
    p.report("answers " + (answered ? answered->dump() : "none"));
    p.js("main", "streamAbort.abort(); return true;");

    // Given up on with nobody asking yet.
    p.js("main",
         "window.late = new AbortController(); fetch('held://localhost/late/1', { signal: late.signal })"
         ".catch(() => {}); return true;");
    if (!eventually([] { return seen.count_held("late/") == 1; }, 15s)) return p.report("late not asked");
    fw::Responder late = [] {
      std::lock_guard lock(seen.mutex);
      return seen.held.at("late/1");
    }();
    p.js("main", "late.abort(); return true;");
    bool abandoned = eventually([&] { return late.abandoned(); }, kHearsWithin);
    std::atomic<int> calls{0};
    std::atomic<bool> on_main{false};
    auto since = Clock::now();
    late.on_abandoned([&, app = p.app()] {
      on_main = app.on_main_thread();
      ++calls;
    });
    bool came = eventually([&] { return calls == 1; }, kHearsWithin);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    p.report("late " +
             Json{{"abandoned", abandoned}, {"came", came}, {"on_main", on_main.load()}, {"answered", late.answered()}}
                 .dump());
    std::printf("a callback set after the give-up came after %ld ms\n", static_cast<long>(took));

    // Leaving the page stops whatever is left; none of the answered ones may
    // be reported then either.
    p.js("main", "setTimeout(() => { location.href = 'app://localhost/index.html?next'; }); return true;");
    wait_app_page(p, "main");
    std::this_thread::sleep_for(1s);
    {
      std::lock_guard lock(seen.mutex);
      Json gone = Json::array();
      for (const auto& [id, g] : seen.gone) gone.push_back(id);
      p.report("gone " + gone.dump());
    }
    p.report("released " + Json(eventually([] { return live_request_count() == 0; }, 5s)).dump());
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 4u) << ::testing::PrintToString(run.lines) << run.err;
  EXPECT_EQ(run.lines[0], R"(answers {"answer":"answered","drop":"failed","stream":"first chunk"})");
  EXPECT_EQ(run.lines[1], R"(late {"abandoned":true,"answered":false,"came":true,"on_main":true})");
  EXPECT_EQ(run.lines[2], "gone []");
  EXPECT_EQ(run.lines[3], "released true");
}

}  // namespace
