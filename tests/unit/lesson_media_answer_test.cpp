// Answering lesson media against a real loopback HTTPS back end, with the
// store in a real temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <vector>
#include <thread>

#include "framework/runtime.h"
#include "lesson_media/lesson_media.h"
#include "support/process_figures.h"
#include "support/https_server.h"
#include "support/subprocess.h"

namespace {

namespace lm = kestrune::lesson_media;
namespace fs = std::filesystem;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

// kObject is the back-end path the test server answers. kAddress names the same object through the
// lessonmedia scheme: the object path and its token query are percent-encoded into one segment.
constexpr const char* kObject = "/storage/v1/object/sign/lesson-audio/unit/tone.mp3";
constexpr const char* kAddress = "lessonmedia://localhost/lesson-audio%2Funit%2Ftone.mp3%3Ftoken%3Dabc";

// Gathers a streamed body. write appends under mu and always returns true, so it never asks the
// producer to stop. finish and fail record how the stream ended, for the tests to read afterwards.
struct Collect final : fw::BodyWriter {
  std::mutex mu;
  std::string body;
  bool finished = false;
  std::string error;
  bool write(const char* d, std::size_t n) override {
    std::lock_guard l(mu);
    body.append(d, n);
    return true;
  }
  void finish() override { finished = true; }
  void fail(const std::string& m) override { error = m; }
};

// Exactly one way of answering is expected per request: a whole answer, or a head plus the Collect
// its bytes went to. status() and body() read whichever is present, and give 0 and "" when neither
// is.
struct Asked {
  std::optional<fw::HttpAnswer> answer;  // a plain answer
  std::optional<fw::HttpAnswer> head;    // or a streamed one
  std::shared_ptr<Collect> stream;
  int status() const { return answer ? answer->status : head ? head->status : 0; }
  std::string body() const { return answer ? answer->body : stream ? stream->body : ""; }
};

// Fixed bytes the tests can compare: 'a' + (i*7)%26 gives "aho..." for i = 0, 1, 2. That is why a
// one-byte range "bytes=0-0" of any payload is "a".
std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Answers one request and waits for its answer; nothing when it was
// streamed.
std::optional<fw::HttpAnswer> answer_now(lm::LessonMediaState& state, std::optional<std::string> root,
                                         const lm::MediaClient* client, const fw::SchemeRequest& request,
                                         lm::StartStream start) {
  // start_answer reports through a callback; the promise turns that into a blocking call. The
  // callback must run exactly once, since a second set_value on the same promise throws. An empty
  // optional means the answer was streamed through the StartStream callback instead.
  std::promise<std::optional<fw::HttpAnswer>> answer;
  auto got = answer.get_future();
  lm::start_answer(state, root, client, request, std::move(start),
                   [&answer](std::optional<fw::HttpAnswer> a) { answer.set_value(std::move(a)); });
  return got.get();
}

// Each test gets a fresh temporary folder, a fresh loopback server, a client that trusts that
// server's CA, and fresh default state. kept is where the file behind kAddress is stored under
// root.
class LessonMediaAnswer : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/lesson-media";
  HttpsServer server;
  lm::MediaClient media = lm::make_client(server.origin(), server.ca_file());
  std::shared_ptr<lm::LessonMediaState> state = lm::LessonMediaState::make_default();
  std::string kept = lm::lesson_file("/lesson-audio%2Funit%2Ftone.mp3%3Ftoken%3Dabc")->kept_at(root);

  // Builds one scheme request and answers it synchronously. The start callback records the
  // streamed head and hands back a new Collect, so streamed bytes land in the returned Asked. A
  // null client means the fixture's client, and an empty root_dir means the fixture's root.
  Asked ask(std::string url = kAddress, std::optional<std::string> range = std::nullopt, std::string method = "GET",
            const lm::MediaClient* client = nullptr, std::optional<std::string> root_dir = {}) {
    fw::SchemeRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    if (range) req.headers.emplace_back("Range", *range);
    Asked a;
    lm::StartStream start = [&](fw::HttpAnswer head) {
      a.head = std::move(head);
      a.stream = std::make_shared<Collect>();
      return a.stream;
    };
    // a is captured by reference in start, which is why answer_now must not return before the
    // answer is given.
    a.answer = answer_now(*state, root_dir ? root_dir : std::optional(root), client ? client : &media, req, start);
    return a;
  }
};

// The first GET downloads, answers whole and keeps the file. After server.stop() the store answers
// by itself. A one-byte range of the 1000-byte file gives 206 with "a" and "bytes 0-0/1000".
TEST_F(LessonMediaAnswer, FirstRequestDownloadsAndKeepsThenTheStoreAnswersAlone) {
  server.handle(kObject, HttpsServer::bytes(payload(1000)));
  auto first = ask();
  ASSERT_TRUE(first.answer);
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body(), payload(1000));
  EXPECT_EQ(*first.answer->header("content-type"), "audio/mpeg");
  EXPECT_EQ(server.requests(kObject), 1);
  EXPECT_TRUE(fs::exists(kept));
  server.stop();
  auto again = ask();
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.body(), payload(1000));
  auto part = ask(kAddress, "bytes=0-0");
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "a");
  EXPECT_EQ(*part.answer->header("content-range"), "bytes 0-0/1000");
  // "whole" changes nothing for a kept file.
  EXPECT_EQ(ask(std::string(kAddress) + "?whole").status(), 200);
  // Per-file locks are gone once every request has been answered.
  EXPECT_TRUE(state->locks.empty());
}

// All of these are refused before any network use: HEAD and OPTIONS get 405. An object outside
// lesson-audio, a doubly-encoded path that climbs out of the folder, and an address with no path
// all get 404. total_requests() == 0 proves it.
TEST_F(LessonMediaAnswer, MethodsAndAddressesRefusedWithoutTheBackEnd) {
  EXPECT_EQ(ask(kAddress, {}, "HEAD").status(), 405);
  EXPECT_EQ(ask(kAddress, {}, "OPTIONS").status(), 405);
  EXPECT_EQ(ask("lessonmedia://localhost/lesson-video%2Fa.mp3%3Ftoken%3Dt").status(), 404);
  EXPECT_EQ(ask("lessonmedia://localhost/lesson-audio%2F%252e%252e%2F%252e%252e%2Fx%3Ftoken%3Dt").status(), 404);
  EXPECT_EQ(ask("lessonmedia://localhost").status(), 404);
  EXPECT_EQ(server.total_requests(), 0);
}

// 5'242'881 is one byte over 5'242'880, the largest size NoNetworkNoClientNoStore still answers
// whole. Here the object is streamed, not kept, and recorded in too_large. The server sees two
// requests: the first download stops at its head, and a second passes the body on.
TEST_F(LessonMediaAnswer, ObjectsOverTheLimitArePassedOnAndStreamed) {
  const std::string big = payload(5'242'881);
  server.handle(kObject, HttpsServer::ranged(big));
  auto a = ask();
  ASSERT_FALSE(a.answer) << "streamed";
  ASSERT_TRUE(a.head);
  EXPECT_EQ(a.head->status, 200);
  EXPECT_EQ(*a.head->header("content-length"), "5242881");
  EXPECT_EQ(*a.head->header("content-type"), "audio/mpeg") << "our type, not the back end's";
  EXPECT_TRUE(a.stream->finished);
  EXPECT_EQ(a.stream->body.size(), big.size());
  EXPECT_EQ(server.requests(kObject), 2) << "one download stopped at the head, one passed on";
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(state->too_large.count(kept), 1u);

  // From now on straight through, the range forwarded unchanged; a range
  // within the store's limit is answered whole.
  auto part = ask(kAddress, "bytes=0-99");
  ASSERT_TRUE(part.answer);
  EXPECT_EQ(part.answer->status, 206);
  const fw::Headers in_order{{"accept-ranges", "bytes"},
                             {"content-type", "audio/mpeg"},
                             {"content-length", "100"},
                             {"content-range", "bytes 0-99/5242881"}};
  EXPECT_EQ(part.answer->headers, in_order);
  EXPECT_EQ(part.answer->body, big.substr(0, 100));
  EXPECT_EQ(server.requests(kObject), 3);
  EXPECT_EQ(*server.seen().back().header("range"), "bytes=0-99");

  // A range with a byte outside visible ASCII is not forwarded.
  ask(kAddress, "bytes=0-1\x80");
  EXPECT_EQ(server.seen().back().header("range"), nullptr);

  // The page's whole-file fetch learns that the object is too large.
  auto whole = ask(std::string(kAddress) + "?whole");
  EXPECT_EQ(whole.status(), 413);
  EXPECT_EQ(server.requests(kObject), 4);

  // After the store is emptied the object is tried again.
  lm::drop_store(*state, root);
  server.handle(kObject, HttpsServer::bytes("small now"));
  EXPECT_EQ(ask().body(), "small now");
}

// The back end sends no length and the body grows past the limit. The answer turns into a stream
// with no content-length, and every byte still arrives.
TEST_F(LessonMediaAnswer, BodyGrowingPastTheLimitAndBreakingOff) {
  server.handle(kObject, HttpsServer::bytes(payload(5'242'881), 200, false));
  auto a = ask();
  ASSERT_TRUE(a.head);
  EXPECT_FALSE(a.head->header("content-length")) << "no length when the back end gave none";
  EXPECT_EQ(a.stream->body.size(), 5'242'881u);
  EXPECT_TRUE(a.stream->finished);

  // A passed-on body that breaks off ends the stream with an error.
  server.handle(kObject, HttpsServer::truncated(6'000'000, 100'000));
  // A streamed body that breaks off leaves finished false and sets an error, since the head has
  // already been sent.
  auto cut = ask();
  ASSERT_TRUE(cut.head);
  EXPECT_FALSE(cut.stream->finished);
  EXPECT_FALSE(cut.stream->error.empty());
}

// The second request starts only after the first has reached the server. Both get the full body,
// the server sees one request, and no lock is left behind.
TEST_F(LessonMediaAnswer, TwoRequestsForOneFileMakeOneDownload) {
  server.handle(kObject, HttpsServer::slow(payload(4000), 1000, 150ms));
  Asked a, b;
  std::thread t1([&] { a = ask(); });
  ASSERT_TRUE(testsupport::eventually([&] { return server.requests(kObject) == 1; }, 10s));
  std::thread t2([&] { b = ask(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.body(), payload(4000));
  EXPECT_EQ(b.body(), payload(4000));
  EXPECT_EQ(server.requests(kObject), 1);
  EXPECT_TRUE(state->locks.empty());
}

// The store is dropped while the download is under way. The waiting request is still answered in
// full, but the file is not kept.
TEST_F(LessonMediaAnswer, DropDuringADownloadAnswersButKeepsNothing) {
  server.handle(kObject, HttpsServer::slow(payload(3000), 1000, 200ms));
  Asked a;
  std::thread t([&] { a = ask(); });
  ASSERT_TRUE(testsupport::eventually([&] { return server.requests(kObject) == 1; }, 10s));
  lm::drop_store(*state, root);
  t.join();
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.body(), payload(3000));
  EXPECT_FALSE(fs::exists(kept));
}

// write_kept gives nullopt on success. The file's access and modification times are set to
// kFreshFor plus one second ago, which makes it stale.
TEST_F(LessonMediaAnswer, StaleCopyServesOnRefusalsButGoesOnNotFound) {
  ASSERT_EQ(lm::write_kept(kept, "stale bytes"), std::nullopt);
  auto old = std::chrono::system_clock::now() - lm::kFreshFor - 1s;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, kept.c_str(), ts, 0), 0);

  // A 503 or an unreachable back end (port 1) serves the stale copy and leaves it in place.
  server.handle(kObject, HttpsServer::status(503));
  EXPECT_EQ(ask().body(), "stale bytes");
  EXPECT_TRUE(fs::exists(kept));

  auto no_network = lm::make_client("https://127.0.0.1:1", server.ca_file());
  EXPECT_EQ(ask(kAddress, {}, "GET", &no_network).body(), "stale bytes");

  // 404 and 410 pass the status on with an empty body and delete the stale copy. The copy is
  // rewritten for each status because the previous run removed it.
  for (int gone : {404, 410}) {
    ASSERT_EQ(lm::write_kept(kept, "stale bytes"), std::nullopt);
    ASSERT_EQ(utimensat(AT_FDCWD, kept.c_str(), ts, 0), 0);
    server.handle(kObject, HttpsServer::status(gone));
    auto a = ask();
    EXPECT_EQ(a.status(), gone);
    EXPECT_TRUE(a.body().empty());
    EXPECT_FALSE(fs::exists(kept));
  }
}

// The driver cannot start its thread: the request held its own lock while
// it asked for the exchange, and is answered 502 from the main loop instead
// of waiting on that lock; the next request starts the thread and goes
// through.
TEST_F(LessonMediaAnswer, ARequestWhoseNetworkThreadCannotStartIsAnswered502AndTheNextGoesThrough) {
  // The next thread start fails, so the driver cannot run the exchange. The answer must come from
  // the main loop with 502 and no back-end request. Then an ordinary request goes through.
  server.handle(kObject, HttpsServer::bytes(payload(1000)));
  fw::SchemeRequest req;
  req.method = "GET";
  req.url = kAddress;
  std::optional<std::optional<fw::HttpAnswer>> got;
  fw::rt::testing::fail_thread_starts(1);
  // The start callback hands back an empty writer; no streaming is expected, since the request
  // never reaches the back end.
  lm::start_answer(
      *state, std::nullopt, &media, req, [](fw::HttpAnswer) { return std::shared_ptr<fw::BodyWriter>(); },
      [&](std::optional<fw::HttpAnswer> a) { got = std::move(a); });
  ASSERT_TRUE(testsupport::eventually_on_main_loop([&] { return got.has_value(); }, 5s));
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->status, 502);
  EXPECT_EQ(server.requests(kObject), 0);
  auto next = ask();
  EXPECT_EQ(next.status(), 200);
  EXPECT_EQ(next.body(), payload(1000));
}

// An unreachable back end gives 502 with an empty body, for "?whole" too.
TEST_F(LessonMediaAnswer, NoNetworkNoClientNoStore) {
  auto no_network = lm::make_client("https://127.0.0.1:1", server.ca_file());
  auto a = ask(kAddress, {}, "GET", &no_network);
  EXPECT_EQ(a.status(), 502);
  EXPECT_TRUE(a.body().empty());
  EXPECT_EQ(ask(std::string(kAddress) + "?whole", {}, "GET", &no_network).status(), 502);

  // Without a client nothing can be fetched: 502, never silence.
  fw::SchemeRequest req{"GET", kAddress, {}, {}, {}};
  // With a null client nothing can be fetched, and the request still gets a 502 answer rather than
  // none.
  auto none = answer_now(*state, root, nullptr, req, [](fw::HttpAnswer) { return nullptr; });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 502);

  // Without a cache folder every request is passed on; an object within
  // the store's limit is answered whole, with its length, whether or not
  // the back end gave one, and only a larger one is streamed.
  fw::SchemeRequest r2{"GET", kAddress, {}, {}, {}};
  struct Case {
    std::size_t size;
    bool with_length;
    bool streamed;
  };
  // The rows straddle the limit: 5'242'880 bytes comes back whole, with its length, even when the
  // back end gave none. 5'242'881 is streamed whether or not a length was given.
  for (Case c : {Case{3, true, false}, Case{3, false, false}, Case{5'242'880, false, false},
                 Case{5'242'881, false, true}, Case{5'242'881, true, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.with_length ? " with length" : " without"));
    server.handle(kObject, HttpsServer::bytes(payload(c.size), 200, c.with_length));
    std::shared_ptr<Collect> got;
    auto passed = answer_now(*state, std::nullopt, &media, r2, [&](fw::HttpAnswer) {
      got = std::make_shared<Collect>();
      return got;
    });
    EXPECT_EQ(!passed, c.streamed);
    if (passed) {
      EXPECT_EQ(passed->status, 200);
      EXPECT_EQ(*passed->header("content-length"), std::to_string(c.size));
      EXPECT_EQ(passed->body, payload(c.size));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, payload(c.size));
      EXPECT_TRUE(got->finished);
    }
  }
  // A small body that breaks off is a 502, not part of a body.
  server.handle(kObject, HttpsServer::truncated(1000, 10));
  // A small body that breaks off is answered 502 with an empty body. The root folder is never
  // created, because no store was given.
  auto cut = answer_now(*state, std::nullopt, &media, r2, [](fw::HttpAnswer) { return nullptr; });
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 502);
  EXPECT_TRUE(cut->body.empty());
  // This check holds only because no request in this test was given root.
  EXPECT_FALSE(fs::exists(root));
}

// A writer that stops wanting the body in one of two ways. write refuses once more than 1'000'000
// bytes have come. wanted() turns false at leave_at as well, so a reader can leave while no byte
// arrives.
TEST_F(LessonMediaAnswer, APassedOnDownloadEndsWhenTheReaderGoes) {
  // The reader goes while the back end is sending (the producer is
  // refused), or while the back end says nothing (the producer is asked).
  struct Leaving final : fw::BodyWriter {
    std::atomic<std::size_t> got{0};
    std::atomic<bool> gone{false};
    std::chrono::steady_clock::time_point leave_at = std::chrono::steady_clock::time_point::max();
    bool write(const char*, std::size_t n) override {
      if ((got += n) > 1'000'000) gone = true;
      return wanted();
    }
    bool wanted() const override { return !gone && std::chrono::steady_clock::now() < leave_at; }
    void finish() override {}
    void fail(const std::string&) override {}
  };
  // Sending case: the back end streams 1 GiB and the writer refuses after 1'000'000 bytes. Silent
  // case: only 500'000 bytes are ever sent, so the end comes from wanted() turning false after one
  // second. In both cases the request returns within five seconds and the back-end connection
  // closes within three.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent back end" : "sending back end");
    auto leaving = std::make_shared<Leaving>();
    if (silent) {
      leaving->leave_at = std::chrono::steady_clock::now() + 1s;
      server.handle(kObject, [](const HttpsServer::Request&, HttpsServer::Reply& r) {
        if (r.head(200, {}, 10'000'000) && r.write(std::string(500'000, 's'))) r.wait_peer_gone(60s);
      });
    } else {
      server.handle(kObject, HttpsServer::generated(1ull << 30));
    }
    fw::SchemeRequest req{"GET", kAddress, {}, {}, {}};
    auto start = std::chrono::steady_clock::now();
    auto answer = answer_now(*state, std::nullopt, &media, req, [&](fw::HttpAnswer) { return leaving; });
    EXPECT_FALSE(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the request's thread is free";
    EXPECT_TRUE(server.wait_all_closed(3s)) << "the back-end connection is closed";
  }
}

// 2001 old files get modification times one second apart. The first store makes 2002 files and
// trims to 2000. The next 49 stores do not trim, which gives 2049. The 50th store after the first
// trims back to 2000.
TEST_F(LessonMediaAnswer, TheFirstStoreTrimsThenEveryFiftieth) {
  const auto old = std::chrono::system_clock::now() - 100h;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  for (int i = 0; i < 2001; ++i) {
    std::string p = root + "/lesson-images/old" + std::to_string(i) + ".png";
    ASSERT_EQ(lm::write_kept(p, "o"), std::nullopt);
    struct timespec ts[2] = {{secs + i, 0}, {secs + i, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  auto files = [&] { return lm::kept_files(root).size(); };
  auto fetch_new = [&](int i) {
    std::string obj = "/storage/v1/object/sign/lesson-images/n" + std::to_string(i) + ".png";
    server.handle(obj, HttpsServer::bytes("n"));
    EXPECT_EQ(ask("lessonmedia://localhost/lesson-images%2Fn" + std::to_string(i) + ".png%3Ftoken%3Dt").status(), 200);
  };
  fetch_new(0);
  EXPECT_EQ(files(), 2000u) << "the first store of a process trims";
  for (int i = 1; i < 50; ++i) fetch_new(i);
  EXPECT_EQ(files(), 2049u);
  fetch_new(50);
  EXPECT_EQ(files(), 2000u) << "the 50th store after it trims";
}

// ---------------------------------------------------------------------------
// Many requests at once

// The most threads the process had while it lived.
class PeakThreads {
 public:
  // The sampler thread reads the thread count every 2 ms and keeps the maximum. stop() can be
  // called twice: the second time the thread is no longer joinable, and the peak is returned
  // again.
  PeakThreads() : sampler_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), testsupport::thread_count());
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~PeakThreads() { stop(); }
  int stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

// Threads a burst may add: the back end's driver, the store's pool, the
// compute pool that starts each request, the blocking pool's thread that
// gives freed memory back at the burst's end, and the test back end's
// threads for the connections we may hold open at once, plus the sampler.
const int kThreadBound = static_cast<int>(1 + lm::kStoreWorkers + std::max(1u, std::thread::hardware_concurrency()) +
                                          1 + lm::kBackEndConnections + 2);

// Both helpers name the same object under lesson-images/many, once as the scheme address and once
// as the back-end path the server answers.
std::string address_of(const std::string& name) { return "lessonmedia://localhost/lesson-images%2Fmany%2F" + name + "%3Ftoken%3Dt"; }
std::string object_of(const std::string& name) { return "/storage/v1/object/sign/lesson-images/many/" + name; }

// Fires requests without waiting. Each answer adds its status under the file's name (0 for a
// streamed or missing answer) and bumps answered, so tests can wait for a count and then check
// every file.
class ManyRequests : public LessonMediaAnswer {
 protected:
  std::mutex mu;
  std::map<std::string, std::vector<int>> statuses;  // by file name, in order of answer
  std::atomic<int> answered{0};

  void ask_async(const std::string& name, const lm::MediaClient* client = nullptr) {
    fw::SchemeRequest req{"GET", address_of(name), {}, {}, {}};
    lm::start_answer(*state, root, client ? client : &media, req, [](fw::HttpAnswer) { return nullptr; },
                     [this, name](std::optional<fw::HttpAnswer> a) {
                       {
                         std::lock_guard l(mu);
                         statuses[name].push_back(a ? a->status : 0);
                       }
                       ++answered;
                     });
  }
  std::vector<int> of(const std::string& name) {
    std::lock_guard l(mu);
    return statuses[name];
  }
  // This counts answers of any status, from every request of the test.
  bool all_answered(int n, std::chrono::seconds within) {
    return testsupport::eventually([&] { return answered.load() >= n; }, within);
  }
};

// 200 files, each delayed 100 ms. Every file gets exactly one 200 and one back-end request. The
// process's thread count rises by no more than kThreadBound. At most two idle handles are left
// afterwards.
TEST_F(ManyRequests, ABurstIsAllAnsweredOnABoundedNumberOfThreads) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i)
    testsupport::serve_fixed(server, object_of("f" + std::to_string(i) + ".png"), 200, payload(20'000), 100ms);
  const int before = testsupport::thread_count();
  PeakThreads peak;
  for (int i = 0; i < kFiles; ++i) ask_async("f" + std::to_string(i) + ".png");
  ASSERT_TRUE(all_answered(kFiles, 60s));
  EXPECT_LE(peak.stop() - before, kThreadBound);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(of("f" + std::to_string(i) + ".png"), std::vector<int>{200}) << i;
  EXPECT_EQ(server.total_requests(), kFiles);
  EXPECT_LE(media.options.session->idle_handles(), 2u) << "a burst's request handles do not outlive it";
}

// 60 requests for one slow file: four 1000-byte pieces 1.5 s apart. While that download runs, ten
// other files are answered within 3 s, which shows the waiters hold no worker. All 60 then get 200
// from one download.
TEST_F(ManyRequests, RequestsWaitingForAFileBeingDownloadedHoldNoWorker) {
  constexpr int kSame = 60;
  server.handle(object_of("slow.png"), HttpsServer::slow(payload(4000), 1000, 1500ms));
  for (int i = 0; i < 10; ++i) server.handle(object_of("other" + std::to_string(i) + ".png"), HttpsServer::bytes("x"));
  const int before = testsupport::thread_count();
  PeakThreads peak;
  for (int i = 0; i < kSame; ++i) ask_async("slow.png");
  ASSERT_TRUE(testsupport::eventually([&] { return server.requests(object_of("slow.png")) == 1; }, 10s));
  // Every worker but the downloading one is free for other files meanwhile.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ask_async("other" + std::to_string(i) + ".png");
  ASSERT_TRUE(all_answered(10, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(of("slow.png").empty()) << "the slow download is still under way";
  ASSERT_TRUE(all_answered(kSame + 10, 30s));
  EXPECT_LE(peak.stop() - before, kThreadBound);
  EXPECT_EQ(of("slow.png"), std::vector<int>(kSame, 200));
  EXPECT_EQ(server.requests(object_of("slow.png")), 1) << "one download; the others answered from the store";
  EXPECT_TRUE(state->locks.empty());
}

// The trickle sends 12 single bytes 300 ms apart, about 3.6 s in all. kSlow is four more transfers
// than connections, so four must wait.
TEST_F(ManyRequests, SlowTransfersHoldUpNoStoreAnswerAndNothingIsGivenUp) {
  // More transfers than connections, each trickling for seconds: the ones
  // waiting for a connection wait however long that takes, and the store
  // answers meanwhile without waiting for the back end.
  auto trickle = [](const HttpsServer::Request&, HttpsServer::Reply& r) {
    if (!r.head(200, {}, 12)) return;
    // i advances only after a sleep and a write both succeed, so a client that went away ends the
    // loop early.
    for (int i = 0; i < 12 && r.sleep(300ms) && r.write("s");) ++i;
  };
  const int kSlow = static_cast<int>(lm::kBackEndConnections) + 4;
  for (int i = 0; i < kSlow; ++i) server.handle(object_of("slow" + std::to_string(i) + ".png"), trickle);
  server.handle(object_of("good.png"), HttpsServer::bytes("good"));
  ASSERT_EQ(lm::write_kept(lm::lesson_file("/lesson-images%2Fmany%2Fkept.png%3Ftoken%3Dt")->kept_at(root), "kept"),
            std::nullopt);
  lm::MediaClient quick = media;
  // Far more than the trickle's pauses, far less than the wait for a
  // connection.
  quick.options.read_timeout_s = 2;

  const int before = testsupport::thread_count();
  PeakThreads peak;
  for (int i = 0; i < kSlow; ++i) ask_async("slow" + std::to_string(i) + ".png", &quick);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return quick.driver->running() == lm::kBackEndConnections && quick.driver->waiting() == 4; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  ask_async("kept.png", &quick);
  ASSERT_TRUE(testsupport::eventually([&] { return !of("kept.png").empty(); }, 5s));
  // The kept file is answered within 500 ms even though every connection is busy.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the store answers without waiting for the back end";
  EXPECT_EQ(of("kept.png"), std::vector<int>{200});

  ask_async("good.png", &quick);
  ASSERT_TRUE(all_answered(kSlow + 2, 30s));
  EXPECT_LE(peak.stop() - before, kThreadBound);
  EXPECT_EQ(of("good.png"), std::vector<int>{200}) << "waiting for a connection is no time-out";
  for (int i = 0; i < kSlow; ++i) EXPECT_EQ(of("slow" + std::to_string(i) + ".png"), std::vector<int>{200}) << i;
}

// A 1 s read time-out against a back end that never sends, before or after its head. Each case is
// answered 200 from a stale copy, or 502 without one.
TEST_F(ManyRequests, ASilentBackEndStillTimesOut) {
  // Silent after the head, or before it: the read time-out ends the
  // exchange, and the request gets the stale copy or 502.
  auto silent_after_head = [](const HttpsServer::Request&, HttpsServer::Reply& r) {
    if (r.head(200, {}, 100)) r.wait_peer_gone(60s);
  };
  auto silent = [](const HttpsServer::Request&, HttpsServer::Reply& r) { r.wait_peer_gone(60s); };
  lm::MediaClient quick = media;
  quick.options.read_timeout_s = 1;
  const auto old = std::chrono::system_clock::now() - lm::kFreshFor - 1s;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  struct Case {
    const char* name;
    bool head_first;
    bool stale_copy;
    int status;
  };
  const Case cases[] = {{"a.png", true, false, 502}, {"b.png", false, false, 502}, {"c.png", true, true, 200},
                        {"d.png", false, true, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two lambdas are different types, so both are wrapped in Handler to give the conditional
    // operator one type.
    server.handle(object_of(c.name), c.head_first ? HttpsServer::Handler(silent_after_head) : HttpsServer::Handler(silent));
    if (c.stale_copy) {
      std::string kept_path = lm::lesson_file(std::string("/lesson-images%2Fmany%2F") + c.name + "%3Ftoken%3Dt")->kept_at(root);
      ASSERT_EQ(lm::write_kept(kept_path, "stale"), std::nullopt);
      struct timespec ts[2] = {{secs, 0}, {secs, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, kept_path.c_str(), ts, 0), 0);
    }
    ask_async(c.name, &quick);
  }
  ASSERT_TRUE(all_answered(4, 10s));
  for (const Case& c : cases) EXPECT_EQ(of(c.name), std::vector<int>{c.status}) << c.name;
}

}  // namespace
