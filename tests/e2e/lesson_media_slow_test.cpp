// Lesson media on a slow or busy back end, in the real window: the page's own
// lesson code fetches through the `lessonmedia` scheme from a loopback HTTPS
// back end that sends slowly, holds streams open, or goes silent. No request
// is refused while the back end is sending, a long stream holds up nobody
// else, and what the page gave up on stops taking the back end's time.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "config/peers.h"
#include "support/https_server.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

std::string object_path(const std::string& folder_and_name) {
  return "/storage/v1/object/sign/" + folder_and_name;
}

// The page's start: its own modules and a way to name a back-end object by
// the shell's address for it.
const std::string kPage = R"JS(
  const lessons = await import('/assets/lessons.js');
  const { BACKEND_ORIGIN } = await import('/assets/backend.js');
  const media = (p) => lessons.lessonMediaAddress(`${BACKEND_ORIGIN}/storage/v1/object/sign/${p}?token=t`);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const seconds = (t0) => (performance.now() - t0) / 1000;
  // A small picture, or 'timeout' when it has not come within `ms`.
  const picture = async (name, ms) => {
    const t0 = performance.now();
    const got = await Promise.race([
      fetch(media(`lesson-images/e2e/${name}`)).then(
        async (r) => ({ status: r.status, bytes: (await r.arrayBuffer()).byteLength }),
        (e) => ({ status: String(e) })),
      sleep(ms).then(() => ({ status: 'timeout' }))]);
    return { ...got, s: seconds(t0) };
  };
)JS";

const std::string kSmall(2048, 's');
constexpr std::uint64_t kSteadyBytes = 400'000;  // at 10 KB/s: 40 s

class LessonMediaSlowBackEnd : public ::testing::Test {
 protected:
  // What the back end's handlers see. The server runs in the test's
  // process and the probe in the shell's, so the probe cannot look at them:
  // the test does, once the shell has ended.
  std::atomic<double> silence_s{0};             // how long a silent answer stayed silent
  std::atomic<int> streaming{0};                // long streams being sent
  std::atomic<int> streaming_at_small{-1};      // ... when the small picture was asked for
  std::atomic<std::int64_t> last_closed_ms{0};  // when the last slow answer ended (wall clock, as the page's)
  HttpsServer server;

  void SetUp() override {
    server.handle(object_path("lesson-images/e2e/small.png"),
                  [this, small = HttpsServer::bytes(kSmall)](const HttpsServer::Request& req, HttpsServer::Reply& r) {
                    streaming_at_small = streaming.load();
                    small(req, r);
                  });
    auto peers = kestrune::config::builtin_peers();
    peers.media_origin = server.origin();
    peers.ca_file = server.ca_file();
    kestrune::config::set_peers_for_test_program(peers);
  }

  // Slow pictures `<stem>-<n>.png`, each its own object so that none waits
  // for another's kept copy; `slow` answers each.
  void slow_pictures(const std::string& stem, int count, HttpsServer::Handler slow) {
    for (int n = 0; n < count; ++n)
      server.handle(object_path("lesson-images/e2e/" + stem + "-" + std::to_string(n) + ".png"), slow);
  }
  int requests_for(const std::string& stem, int count) const {
    int sum = 0;
    for (int n = 0; n < count; ++n)
      sum += server.requests(object_path("lesson-images/e2e/" + stem + "-" + std::to_string(n) + ".png"));
    return sum;
  }
  // Runs `script` on the page of a fresh shell: what it returned, and its
  // text for messages (the shell's standard error when it returned nothing).
  struct PageRun {
    Json got;
    std::string said;
  };
  PageRun run_page(const std::string& script, std::chrono::seconds script_limit, std::chrono::seconds shell_limit) {
    ShellOptions options;
    options.limit = shell_limit;
    auto run = run_shell(
        [&](ShellProbe& p) {
          if (!p.wait_page()) return p.report("no page");
          auto r = p.js("main", kPage + script, script_limit);
          p.report(r ? r->dump() : "no answer");
        },
        options);
    if (run.lines.size() != 1) return {Json(), run.err};
    return {Json::parse(run.lines[0], nullptr, false), run.lines[0]};
  }
};

// Twenty pictures sent slowly but steadily, each for longer than the read
// time-out, all arrive whole; beside them a back end that sends the head and
// then nothing is answered 502 once it has been silent for 30 s.
TEST_F(LessonMediaSlowBackEnd, SteadyPicturesLongerThanTheReadTimeOutArriveWholeAndSilenceStillEnds) {
  constexpr int kPictures = 20;
  for (int n = 0; n < kPictures; ++n) {
    std::string body(kSteadyBytes, '\0');
    for (std::size_t i = 0; i < kSteadyBytes; ++i) body[i] = static_cast<char>((i * 7 + n * 13) & 255);
    server.handle(object_path("lesson-images/e2e/steady-" + std::to_string(n) + ".png"),
                  HttpsServer::slow(std::move(body), 2'500, 250ms));
  }
  server.handle(object_path("lesson-images/e2e/silent.png"),
                [this](const HttpsServer::Request&, HttpsServer::Reply& r) {
                  if (!r.head(200, {}, kSteadyBytes)) return;
                  const auto t0 = std::chrono::steady_clock::now();
                  if (r.wait_peer_gone(90s))
                    silence_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                });

  auto [got, said] = run_page(R"JS(
          const t0 = performance.now();
          const silent = fetch(media('lesson-images/e2e/silent.png')).then(
            async (r) => { await r.arrayBuffer(); return { status: r.status, s: seconds(t0) }; },
            (e) => ({ status: String(e), s: seconds(t0) }));
          const steady = [];
          for (let n = 0; n < 20; ++n) {
            steady.push(fetch(media(`lesson-images/e2e/steady-${n}.png`)).then(async (r) => {
              const b = new Uint8Array(await r.arrayBuffer());
              let same = true;
              for (let i = 0; i < b.length && same; ++i) same = b[i] === ((i * 7 + n * 13) & 255);
              return { status: r.status, bytes: b.length, same, s: seconds(t0) };
            }, (e) => ({ status: String(e), s: seconds(t0) })));
          }
          return { silent: await silent, steady: await Promise.all(steady) };
        )JS", 130s, 160s);
  ASSERT_TRUE(got.contains("steady")) << said;

  int whole = 0;
  double slowest = 0;
  std::map<std::string, std::pair<int, double>> others;  // status: how many, the first after
  for (const Json& s : got["steady"]) {
    const double after = s["s"].get<double>();
    if (s["status"] == 200 && s["bytes"] == kSteadyBytes && s["same"] == true) {
      ++whole;
      slowest = std::max(slowest, after);
      continue;
    }
    auto& [count, first] = others[s["status"].dump() + (s["status"] == 200 ? " not whole" : "")];
    first = count++ ? std::min(first, after) : after;
  }
  std::string other_text;
  for (const auto& [status, seen] : others) {
    char line[160];
    std::snprintf(line, sizeof line, "; %d x %s, the first after %.1f s", seen.first, status.c_str(), seen.second);
    other_text += line;
  }
  EXPECT_EQ(whole, kPictures) << said;
  EXPECT_EQ(requests_for("steady", kPictures), kPictures) << "each picture asked of the back end once";
  std::printf("[ figures  ] %d of %d pictures of 400 KB at 10 KB/s whole, the last after %.1f s%s\n", whole,
              kPictures, slowest, other_text.c_str());

  EXPECT_EQ(got["silent"]["status"], 502) << said;
  EXPECT_GE(silence_s.load(), 29.0) << "the shell closed a silent exchange early";
  EXPECT_LT(silence_s.load(), 40.0) << "the shell waited on a silent back end past its read time-out";
  std::printf("[ figures  ] silent back end: the shell closed after %.1f s of silence, the page had %s after %.1f s\n",
              silence_s.load(), got["silent"]["status"].dump().c_str(), got["silent"]["s"].get<double>());
}

// Eight long streams (passed on) open at once, half of them left after
// their first bytes (neither read nor cancelled) and half read slowly: a
// small picture asked for then arrives at once, beside all eight.
TEST_F(LessonMediaSlowBackEnd, APictureGetsThroughWhileManyLongStreamsStayOpen) {
  constexpr int kStreams = 8;
  auto gib = HttpsServer::generated(1ull << 30);  // passed on: over the store's limit
  for (int n = 0; n < kStreams; ++n)
    server.handle(object_path("lesson-audio/e2e/long-" + std::to_string(n) + ".mp3"),
                  [this, gib](const HttpsServer::Request& req, HttpsServer::Reply& r) {
                    ++streaming;
                    gib(req, r);
                    --streaming;
                  });
  server.handle(object_path("lesson-images/e2e/alone.png"), HttpsServer::bytes(kSmall));

  auto [got, said] = run_page(R"JS(
          const alone = await picture('alone.png', 45000);
          window.streams = [];
          let open = 0;
          const t0 = performance.now();
          for (let n = 0; n < 8; ++n) {
            fetch(media(`lesson-audio/e2e/long-${n}.mp3`)).then(async (r) => {
              const reader = r.body.getReader();
              window.streams.push(reader);
              if ((await reader.read()).done) return;
              ++open;
              if (n % 2) for (;;) { await sleep(500); if ((await reader.read()).done) break; }
            }).catch(() => {});
          }
          while (open < 8 && performance.now() - t0 < 8000) await sleep(50);
          return { alone, open, picture: await picture('small.png', 45000) };
        )JS", 60s, 90s);
  const int back_end_streams = streaming_at_small.load();
  ASSERT_TRUE(got.contains("picture")) << said;
  EXPECT_EQ(got["open"], kStreams) << said;
  EXPECT_EQ(back_end_streams, kStreams) << "the streams were not all being sent when the picture was asked for";
  EXPECT_EQ(got["picture"]["status"], 200) << said;
  EXPECT_EQ(got["picture"]["bytes"], kSmall.size());
  const double s = got["picture"]["s"].get<double>();
  EXPECT_LT(s, 5.0) << "the picture waited behind the open streams";
  const std::string reached = back_end_streams < 0 ? "never reached the back end"
                                                    : "reached the back end beside " + std::to_string(back_end_streams) +
                                                          " streams";
  std::printf("[ figures  ] with %d of %d long streams open at the page, the picture %s and got %s after %.2f s "
              "(one asked for alone before: %s after %.2f s)\n",
              got["open"].get<int>(), kStreams, reached.c_str(), got["picture"]["status"].dump().c_str(), s,
              got["alone"]["status"].dump().c_str(), got["alone"]["s"].get<double>());
}

// The page starts a hundred slow pictures and gives them all up: a small
// picture asked for next does not wait behind them, and the back end's
// connections for them are closed.
TEST_F(LessonMediaSlowBackEnd, APictureGetsThroughAfterThePageAbortsAHundredSlowOnes) {
  constexpr int kSlow = 100;
  // 40 KB over 10 s; the handler ends as soon as the shell closes.
  slow_pictures("slow", kSlow, [this](const HttpsServer::Request&, HttpsServer::Reply& r) {
    if (r.head(200, {}, 40 * 1024))
      for (int kib = 0; kib < 40; ++kib)
        if (r.wait_peer_gone(250ms) || !r.write(std::string(1024, 'w'))) break;
    const std::int64_t now = g_get_real_time() / 1000;
    for (auto seen = last_closed_ms.load(); seen < now && !last_closed_ms.compare_exchange_weak(seen, now);) {
    }
  });

  // Some of them under way at the back end by the abort, the rest waiting.
  auto [got, said] = run_page(R"JS(
          const giveUp = new AbortController();
          let aborted = 0;
          for (let n = 0; n < 100; ++n)
            fetch(media(`lesson-images/e2e/slow-${n}.png`), { signal: giveUp.signal })
              .catch((e) => { if (e.name === 'AbortError') ++aborted; });
          await sleep(2000);
          const at = Date.now();
          giveUp.abort();
          const got = await picture('small.png', 20000);
          // The shell stays a while, for the back end to see what it closes.
          await sleep(at + 5000 - Date.now());
          return { at, aborted, picture: got };
        )JS", 40s, 90s);
  ASSERT_TRUE(got.contains("picture")) << said;
  EXPECT_EQ(got["aborted"], kSlow);
  EXPECT_EQ(got["picture"]["status"], 200) << said;
  const double s = got["picture"]["s"].get<double>();
  EXPECT_LT(s, 5.0) << "the picture waited behind work the page had given up";
  const double closed_after = (last_closed_ms.load() - got["at"].get<double>()) / 1000;
  const int sent = requests_for("slow", kSlow);
  EXPECT_GT(sent, 0) << "none was under way at the abort";
  EXPECT_LT(closed_after, 3.0) << "the back end was still sending what the page gave up";
  std::printf("[ figures  ] after the page gave up %d slow pictures (%d of them sent to the back end): the new "
              "picture %s after %.2f s; the back end's last answer for them ended %.1f s after the abort\n",
              kSlow, sent, got["picture"]["status"].dump().c_str(), s, closed_after);
}

}  // namespace
