// Lesson media in the real window: the page's own lesson code fetches a
// picture and a narration through the `lessonmedia` scheme from a loopback
// HTTPS back end, the picture renders and the narration loads; a second start
// with the back end stopped answers from the store, and emptying it works.
#include <gtest/gtest.h>
#include <glib.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/peers.h"
#include "lesson_media/lesson_media.h"
#include "support/https_server.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

const char* kImagePath = "/storage/v1/object/sign/lesson-images/e2e/moon.png";
const char* kAudioPath = "/storage/v1/object/sign/lesson-audio/e2e/tone.wav";

// Decodes the embedded base64 into raw bytes; g_base64_decode returns a buffer the caller owns, so
// the bytes are copied with their length n (they may hold zeros) and the buffer is freed.
std::string png() {
  gsize n = 0;
  guchar* raw = g_base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==",
      &n);
  std::string s(reinterpret_cast<char*>(raw), n);
  g_free(raw);
  return s;
}

// Half a second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
std::string wav() {
  // 4000 samples at 8000 per second make the half second; each sample becomes two bytes, so the
  // data is 8000 bytes long.
  const std::uint32_t rate = 8000, samples = 4000;
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // An amplitude of 8000 stays well inside int16's range; the product is formed in double before
    // the division, so i / rate is never cut to an integer.
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    // Low byte first, as WAV samples are little-endian.
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  // Little-endian writers for the header's 32-bit and 16-bit fields.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // A 44-byte RIFF header: the RIFF size is 36 plus the data (8036 here), format 1 is PCM, one
  // channel, byte rate 8000 * 2 = 16000, block align 2, 16 bits per sample, then the data chunk's
  // length (8000) and the samples.
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
         u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

// The page's side, with the page's own modules.
const std::string kLessonScript = R"JS(
  const lessons = await import('/assets/lessons.js');
  const { BACKEND_ORIGIN } = await import('/assets/backend.js');
  const signed = (p, t) => `${BACKEND_ORIGIN}/storage/v1/object/sign/${p}?token=${t}`;
  const image = signed('lesson-images/e2e/moon.png', 'tok.1');
  const address = lessons.lessonMediaAddress(image);
  const out = { address };
  const whole = await fetch(address);
  out.image_status = whole.status;
  out.image_type = whole.headers.get('content-type');
  out.image_bytes = (await whole.arrayBuffer()).byteLength;
  const part = await fetch(address, { headers: { Range: 'bytes=0-0' } });
  out.part_status = part.status;
  out.part_bytes = (await part.arrayBuffer()).byteLength;
  const img = new Image();
  img.src = lessons.lessonImageSource(image);
  document.body.append(img);
  await img.decode().catch((e) => (out.image_error = String(e)));
  out.image_width = img.naturalWidth;
  const source = await lessons.lessonAudioSource(signed('lesson-audio/e2e/tone.wav', 'tok-2'));
  out.audio_blob = source.startsWith('blob:');
  const audio = new Audio();
  out.audio = await new Promise((resolve) => {
    audio.addEventListener('loadedmetadata', () => resolve('loadedmetadata'));
    audio.addEventListener('error', () => resolve('error ' + (audio.error && audio.error.code)));
    setTimeout(() => resolve('timeout'), 20000);
    audio.src = source;
  });
  out.duration = audio.duration;
  return out;
)JS";

// Adds up the sizes of the files kept_files reports under the given home's cache directory, so the
// test can set the shell's own count against what is really on disk.
std::uint64_t store_sum(const std::string& home) {
  std::uint64_t sum = 0;
  for (const auto& f : kestrune::lesson_media::kept_files(home + "/cache/app.kestrune/lesson-media")) sum += f.size;
  return sum;
}

TEST(LessonMediaE2E, LessonPlaysAndShowsFromTheBackEndThenFromTheStore) {
  HttpsServer server;
  // The same bytes are served and later used to check sizes.
  const std::string image = png(), audio = wav();
  server.handle(kImagePath, HttpsServer::bytes(image, 200, true, {{"Content-Type", "image/png"}}));
  server.handle(kAudioPath, HttpsServer::bytes(audio, 200, false));
  // What the test-configured program does from its environment, done here
  // before the shell's process is forked.
  auto peers = kestrune::config::builtin_peers();
  // The server's origin and CA file replace the built-in media peer, so the shell's HTTPS requests
  // for lesson media reach this loopback server and accept its certificate.
  peers.media_origin = server.origin();
  peers.ca_file = server.ca_file();
  kestrune::config::set_peers_for_test_program(peers);

  // One home for both runs is what lets the second run find the store the first run wrote.
  TempDir home;
  ShellOptions options;
  options.home = home.path();
  auto first = run_shell(
      [&](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        auto r = p.js("main", kLessonScript, 30s);
        // Each report becomes one entry of first.lines; the "first " prefix is six characters,
        // which substr(6) strips again before parsing.
        p.report("first " + (r ? r->dump() : std::string("no answer")));
        auto bytes = p.invoke("main", "lesson_media_bytes");
        p.report("bytes " + bytes.dump() + " disk " + std::to_string(store_sum(home.path())));
      },
      options);
  // Exactly two lines, the page's answer and the byte counts; any other count means the probe did
  // not get through, and its standard error is shown.
  ASSERT_EQ(first.lines.size(), 2u) << first.err;
  Json got = Json::parse(first.lines[0].substr(6));
  // The signed path and its query become one percent-encoded path segment of the scheme address:
  // '/' as %2F, '?' as %3F, '=' as %3D.
  EXPECT_EQ(got["address"], "lessonmedia://localhost/lesson-images%2Fe2e%2Fmoon.png%3Ftoken%3Dtok.1");
  EXPECT_EQ(got["image_status"], 200) << "a cross-origin fetch only succeeds with our allow-origin";
  EXPECT_EQ(got["image_type"], "image/png");
  EXPECT_EQ(got["image_bytes"], image.size());
  // A Range of bytes=0-0 asks for the first byte only, hence 206 with one byte.
  EXPECT_EQ(got["part_status"], 206);
  EXPECT_EQ(got["part_bytes"], 1);
  EXPECT_EQ(got["image_width"], 2) << got.dump();
  EXPECT_EQ(got["audio_blob"], true);
  EXPECT_EQ(got["audio"], "loadedmetadata") << got.dump();
  const std::uint64_t stored = image.size() + audio.size();
  // The count the shell reports and the bytes on disk must both equal the picture plus the
  // narration.
  EXPECT_EQ(first.lines[1], "bytes {\"ok\":" + std::to_string(stored) + "} disk " + std::to_string(stored));
  // The page fetches the picture twice, yet the back end saw one request.
  EXPECT_EQ(server.requests(kImagePath), 1) << "the second fetch came from the store";
  EXPECT_EQ(server.requests(kAudioPath), 1);

  // With the server down, everything in the second run has to come from the store the first run
  // filled.
  server.stop();
  auto second = run_shell(
      [&](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        auto r = p.js("main", kLessonScript, 30s);
        p.report("again " + (r ? r->dump() : std::string("no answer")));
        p.report("drop " + p.invoke("main", "drop_lesson_media").dump());
        p.report("bytes " + p.invoke("main", "lesson_media_bytes").dump());
        p.report(std::string("store ") +
                 (std::filesystem::exists(home.path() + "/cache/app.kestrune/lesson-media") ? "there" : "gone"));
      },
      options);
  // Four reports: the lesson's answer, the drop, the count after it, and whether the store's
  // directory is left.
  ASSERT_EQ(second.lines.size(), 4u) << second.err;
  Json again = Json::parse(second.lines[0].substr(6));
  EXPECT_EQ(again["image_status"], 200);
  EXPECT_EQ(again["image_width"], 2);
  EXPECT_EQ(again["audio"], "loadedmetadata") << again.dump();
  // Dropping answers ok with null; after it the count is zero and the directory itself has been
  // removed.
  EXPECT_EQ(second.lines[1], "drop {\"ok\":null}");
  EXPECT_EQ(second.lines[2], "bytes {\"ok\":0}");
  EXPECT_EQ(second.lines[3], "store gone");
}

// The lesson as a person sees it: the picture's place is held until the
// picture has loaded (a picture that cannot be had never shows as a broken
// image), the player shows only when there is narration to play, and the
// text says when the lesson's media could not be reached.
TEST(LessonMediaE2E, TheLessonViewWithAndWithoutTheBackEnd) {
  // The objects the astronomy lesson names; the .webp and .mp3 paths carry PNG and WAV bytes, with
  // Content-Type set to match the bytes.
  HttpsServer server;
  server.handle("/storage/v1/object/sign/lesson-images/astronomy/moon-phases.webp",
                HttpsServer::bytes(png(), 200, true, {{"Content-Type", "image/png"}}));
  server.handle("/storage/v1/object/sign/lesson-audio/astronomy/moon-phases.mp3",
                HttpsServer::bytes(wav(), 200, true, {{"Content-Type", "audio/wav"}}));
  auto peers = kestrune::config::builtin_peers();
  peers.media_origin = server.origin();
  peers.ca_file = server.ca_file();
  kestrune::config::set_peers_for_test_program(peers);
  // When the shell cannot answer, the page plays the back end's own address;
  // a dead loopback proxy keeps that request on this machine.
  ShellOptions options;
  options.env = {{"https_proxy", "http://127.0.0.1:9"}, {"http_proxy", "http://127.0.0.1:9"},
                 {"no_proxy", "127.0.0.1,localhost"}};

  // Polls every 15 ms for up to 20 s until the card has settled: an audio element that is shown or
  // whose error the status note reports, and either a picture or the .missing placeholder. broken
  // latches if any poll saw an img not yet fully loaded, which is how a picture put in place too
  // early is caught.
  const std::string look = R"JS(
    let broken = false;
    const card = () => document.querySelector('main .card');
    for (const end = Date.now() + 20000; Date.now() < end;) {
      const img = card()?.querySelector('img');
      if (img && !(img.complete && img.naturalWidth > 0)) broken = true;
      const audio = card()?.querySelector('audio');
      // The element's error shows before the page has heard of it: the
      // page's note tells when it has.
      const lost = audio?.error && /narration could not/.test(card().querySelector('.status').textContent);
      const settled = audio && (!audio.hidden || lost) && (img || card().querySelector('.missing'));
      if (settled) break;
      await new Promise((r) => setTimeout(r, 15));
    }
    const audio = card().querySelector('audio');
    return { broken, picture: card().querySelector('img')?.naturalWidth ?? 'placeholder',
             player: audio.hidden ? 'hidden' : 'shown', note: card().querySelector('.status').textContent };)JS";
  // One shell run per case, the reachable case first: the unreachable one stops the server and
  // nothing starts it again.
  struct Case {
    const char* what;
    bool reachable;
    Json expected;
  };
  const Case cases[] = {
      {"reachable", true, {{"broken", false}, {"picture", 2}, {"player", "shown"}, {"note", ""}}},
      {"unreachable", false,
       {{"broken", false},
        {"picture", "placeholder"},
        {"player", "hidden"},
        {"note", "This lesson's picture and narration could not be reached right now. Try again later."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.reachable) server.stop();
    auto run = run_shell(
        [&](ShellProbe& p) {
          if (!p.wait_page()) return p.report("no page");
          // Signs a user in through localStorage, moves to the astronomy lessons route and
          // reloads; the reload is put off with setTimeout so the script can return 1 first, and
          // the ready mark is set to 'no' before it.
          p.js("main",
               "localStorage.setItem('kestrune.user', JSON.stringify({name: 'Maya'}));"
               "history.replaceState(null, '', '/lessons?course=astronomy');"
               "document.documentElement.dataset.ready = 'no'; setTimeout(() => location.reload()); return 1;");
          // Waits for the reloaded page, then for a lesson card's title, before looking at the
          // card.
          if (!p.wait_page() || !p.wait_js("main", "return !!document.querySelector('main .card .lesson-title');"))
            return p.report("no lesson");
          auto r = p.js("main", look, 30s);
          p.report(r ? r->dump() : "no answer");
        },
        options);
    ASSERT_EQ(run.lines.size(), 1u) << run.err;
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which fails
    // the comparison and shows the line.
    EXPECT_EQ(Json::parse(run.lines[0], nullptr, false), c.expected) << run.lines[0];
  }
}

// Streamed lesson media (objects over the store's limit, passed on from the
// back end).
class StreamedLessonMedia : public ::testing::Test {
 protected:
  static constexpr const char* kLongPath = "/storage/v1/object/sign/lesson-audio/e2e/long.mp3";

  HttpsServer server;
  // Handed to the generator, which counts into it the bytes it has sent; shared so the fixture can
  // read it for figures and for the flow check.
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Handlers still inside an answer; it is back to 0 once each has returned.
  std::atomic<int> answering{0};
  std::atomic<std::int64_t> last_end_ns{0};  // when the last answer ended (monotonic clock)

  void SetUp() override {
    // A gibibyte made up while it is sent.
    auto gib = HttpsServer::generated(1ull << 30, sent);
    // The counters wrap the generator: answering spans the whole answer, and last_end_ns is
    // stamped when gib returns, that is, when the answer has ended.
    server.handle(kLongPath, [this, gib](const HttpsServer::Request& req, HttpsServer::Reply& r) {
      ++answering;
      gib(req, r);
      // g_get_monotonic_time is in microseconds; times 1000 gives the nanoseconds the shell
      // reports in.
      last_end_ns = g_get_monotonic_time() * 1000;
      --answering;
    });
    auto peers = kestrune::config::builtin_peers();
    peers.media_origin = server.origin();
    peers.ca_file = server.ca_file();
    kestrune::config::set_peers_for_test_program(peers);
  }

  // The page's start: a fetch of the long narration through the scheme.
  static std::string fetch_script(const std::string& then) {
    // The caller's code is appended after `response` is declared, so it can use it.
    return R"JS(
      const lessons = await import('/assets/lessons.js');
      const { BACKEND_ORIGIN } = await import('/assets/backend.js');
      const address = lessons.lessonMediaAddress(
        `${BACKEND_ORIGIN}/storage/v1/object/sign/lesson-audio/e2e/long.mp3?token=t`);
      const response = await fetch(address);
    )JS" + then;
  }
};

// Resident memory of a process in bytes.
std::int64_t rss_of(const std::string& pid) {
  gchar* text = nullptr;
  // Returns 0 when the file cannot be read, as for a process that has already ended.
  if (!g_file_get_contents(("/proc/" + pid + "/status").c_str(), &text, nullptr, nullptr)) return 0;
  std::string status = text;
  g_free(text);
  auto at = status.find("VmRSS:");
  // VmRSS is in kB after the six-character label; stoll skips the spaces and stops at " kB", so
  // "VmRSS:   51200 kB" gives 51200 * 1024 bytes.
  return at == std::string::npos ? 0 : std::stoll(status.substr(at + 6)) * 1024;
}

// The web processes this process started.
std::vector<std::string> web_processes() {
  std::vector<std::string> pids;
  const std::string self = std::to_string(getpid());
  // Only numeric entries of /proc are processes.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    gchar* stat = nullptr;
    if (!g_file_get_contents((e.path() / "stat").c_str(), &stat, nullptr, nullptr)) continue;
    std::string st = stat;
    g_free(stat);
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' ends
    // it; the fields after it begin with the state and then the parent's pid.
    auto close = st.rfind(')');
    // The kernel cuts a command name to 15 characters, hence the shortened match.
    if (close == std::string::npos || st.find("WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(st.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // Keeps only children of the calling process; called from the probe, that is the shell.
    if (ppid == self) pids.push_back(pid);
  }
  return pids;
}

// Sum over those children; one that is gone between listing and reading adds 0.
std::int64_t web_rss() {
  std::int64_t sum = 0;
  for (const auto& pid : web_processes()) sum += rss_of(pid);
  return sum;
}

// The cancel is stamped in the shell's process and the answer's end in the test's, both from the
// system's monotonic clock, so the two can be subtracted.
TEST_F(StreamedLessonMedia, AReaderThatCancelsEndsTheDownloadAtOnce) {
  // The page reads a megabyte, then cancels its reader, as a player does on
  // every seek.
  auto run = run_shell([&](ShellProbe& p) {
    if (!p.wait_page()) return p.report("no page");
    auto r = p.js("main", fetch_script(R"JS(
      const reader = response.body.getReader();
      let got = 0;
      while (got < 1048576) {
        const { value, done } = await reader.read();
        if (done) break;
        got += value.byteLength;
      }
      await reader.cancel();
      return got;
    )JS"), 30s);
    // Stamped right after the cancel returned; the line reads "cancelled <ns> <bytes>" and is
    // parsed below.
    p.report("cancelled " + std::to_string(g_get_monotonic_time() * 1000) + " " + (r ? r->dump() : "no answer"));
    // Long enough to see whether the download goes on without a reader.
    std::this_thread::sleep_for(8s);
  });
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  std::istringstream line(run.lines[0]);
  std::string word;
  std::int64_t cancelled_ns = 0;
  std::uint64_t read = 0;
  line >> word >> cancelled_ns >> read;
  EXPECT_GE(read, 1048576u) << run.lines[0];
  // No handler may still be sending once the shell has ended.
  EXPECT_EQ(answering.load(), 0);
  // For example a cancel at 100.0 s and the last answer ending at 101.5 s give 1.5 s, under the 4
  // s bound.
  const double after_s = (last_end_ns.load() - cancelled_ns) / 1e9;
  EXPECT_LT(after_s, 4.0) << "the back-end connection outlived the reader by " << after_s << " s";
  std::printf("[ figures  ] connection closed %.2f s after the cancel; %llu bytes sent\n", after_s,
              static_cast<unsigned long long>(sent->load()));
}

TEST_F(StreamedLessonMedia, AnUnreadGibibyteStaysOutOfTheShellsMemory) {
  // The page takes the answer's head and never reads its body.
  const auto watch = 12s;
  ShellOptions options;
  options.limit = 90s;
  auto run = run_shell(
      [&](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        // Holding the response on window keeps it from being collected, so its body stays unread
        // but open.
        auto r = p.js("main", fetch_script("window.unread = response; return response.status;"), 30s);
        const std::string self = std::to_string(getpid());
        // Baselines are taken once the head has arrived; growth is peak minus baseline, for the
        // shell itself and for the web processes it started.
        const std::int64_t shell0 = rss_of(self), web0 = web_rss();
        std::int64_t shell_peak = shell0, web_peak = web0;
        for (auto until = std::chrono::steady_clock::now() + watch; std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(250ms);
          shell_peak = std::max(shell_peak, rss_of(self));
          web_peak = std::max(web_peak, web_rss());
        }
        p.report("status " + (r ? r->dump() : "none") + " shell " + std::to_string(shell_peak - shell0) + " web " +
                 std::to_string(web_peak - web0));
      },
      options);
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  std::istringstream line(run.lines[0]);
  std::string w1, status, w2, w3;
  std::int64_t shell_growth = 0, web_growth = 0;
  // The words alternate with values: "status 200 shell N web M".
  line >> w1 >> status >> w2 >> shell_growth >> w3 >> web_growth;
  EXPECT_EQ(status, "200");
  const double mib = 1024.0 * 1024.0;
  std::printf("[ figures  ] in %lld s: %.0f MiB sent by the back end; growth of the shell %.0f MiB, of the web "
              "process %.0f MiB\n",
              static_cast<long long>(watch.count()), sent->load() / mib, shell_growth / mib, web_growth / mib);
  // Only the shell's growth is bounded; the web processes' growth is printed, not checked.
  EXPECT_LE(shell_growth, 64 * mib) << "the shell holds what the page does not read";
  // At least 16 MiB sent during the watch shows the body was moving, so the memory bound above
  // means something.
  EXPECT_GE(sent->load(), 16 * mib) << "the body was not flowing at all";
}

}  // namespace
