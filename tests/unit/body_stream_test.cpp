// Streamed scheme answers: the reader on a main loop never waits for the
// writer, the buffer stays bounded, and the end or a break reaches the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <future>
#include <vector>
#include <thread>

#include "framework/body_stream.h"

namespace {

// Drives chained asynchronous reads of a stream on a main context of its own, collecting bytes
// until the end or an error. A 1 ms timer records the longest gap between its ticks as a measure
// of how long the loop was kept from running.
struct Reader {
  // The context and loop are made for each Reader and unreffed in the destructor; the stream is
  // not owned, and each test unrefs it itself.
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GInputStream* stream;
  char buf[4096];
  std::string got;
  std::string error;
  bool ended = false;
  gint64 longest_iteration_us = 0;

  explicit Reader(GInputStream* s) : stream(s) {}
  ~Reader() {
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // A negative count stores the error text and stops the loop, zero marks the end and stops it,
  // and a positive count is appended before the next read is queued. Reads therefore run one at a
  // time and reuse the same buffer.
  static void on_read(GObject* src, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Reader*>(data);
    GError* err = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &err);
    if (n < 0) {
      self->error = err->message;
      g_error_free(err);
      g_main_loop_quit(self->loop);
    } else if (n == 0) {
      self->ended = true;
      g_main_loop_quit(self->loop);
    } else {
      self->got.append(self->buf, static_cast<std::size_t>(n));
      self->next();
    }
  }
  // this is the callback's user data, so the Reader must outlive every pending read; run only
  // returns once the loop has quit.
  void next() { g_input_stream_read_async(stream, buf, sizeof buf, G_PRIORITY_DEFAULT, nullptr, on_read, this); }

  // Reads to the end on a loop of its own, measuring how long the loop is
  // ever kept from running.
  void run() {
    // Made the thread default before the first read so the read's callback is dispatched on ctx,
    // the context this loop runs.
    g_main_context_push_thread_default(ctx);
    GSource* tick = g_timeout_source_new(1);
    // Static because the capture-free lambda below cannot reach locals. It is shared by every
    // Reader and reset here, so it holds for one run at a time.
    static gint64 last;
    last = g_get_monotonic_time();
    g_source_set_callback(
        tick,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Reader*>(data);
          gint64 now = g_get_monotonic_time();
          // If a write held the loop for 250 ms, the gap would be about 250000 µs and the 200000
          // µs check below would fail.
          self->longest_iteration_us = std::max(self->longest_iteration_us, now - last);
          last = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(tick, ctx);
    next();
    g_main_loop_run(loop);
    // The timer is destroyed before the context is popped and before the Reader can go away, so no
    // tick fires later with a dangling this.
    g_source_destroy(tick);
    g_source_unref(tick);
    g_main_context_pop_thread_default(ctx);
  }
};

// 200 pieces of 10000 bytes make 2000000 bytes. Piece i starts with 'a' + i % 26, so piece 27, at
// offset 270000, starts with 'b'.
TEST(BodyStream, ReaderGetsEveryPieceThenTheEnd) {
  auto [stream, writer] = fw::detail::make_body_stream();
  std::size_t most_buffered_ahead = 0;
  std::atomic<std::size_t> written{0};
  // The writer is captured by copy, and the reset below leaves the thread's copy as the only one.
  std::thread producer([w = writer, &written] {
    std::string piece(10000, 'x');
    for (int i = 0; i < 200; ++i) {
      piece[0] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(w->write(piece.data(), piece.size()));
      written += piece.size();
    }
    w->finish();
  });
  writer.reset();
  Reader r(stream);
  r.run();
  producer.join();
  (void)most_buffered_ahead;
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.ended);
  ASSERT_EQ(r.got.size(), 2000000u);
  EXPECT_EQ(r.got[10000 * 27], 'b');
  // The writer may block for room, but that must never stall the reader's loop for 200 ms or more.
  EXPECT_LT(r.longest_iteration_us, 200000) << "the reading loop was held up";
  g_object_unref(stream);
}

// Runs the thread's default main context for a while.
void spin(std::chrono::milliseconds d) {
  // The default context (nullptr) is iterated without blocking, sleeping 1 ms whenever nothing was
  // dispatched, until d has passed.
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A producer that writes until it is refused.
struct Producer {
  // Set from the writing thread and read from the test thread, hence atomic.
  std::atomic<std::size_t> written{0};
  std::atomic<bool> refused{false};
  std::thread thread;
  explicit Producer(std::shared_ptr<fw::BodyWriter> w) {
    // The thread captures this, so a Producer must stay in place and be joined before it is
    // destroyed, as each test does.
    thread = std::thread([this, w = std::move(w)] {
      std::string piece(65536, 'x');
      while (w->write(piece.data(), piece.size())) written += piece.size();
      refused = true;
    });
  }
  // Spins the default context in 10 ms slices so the stream's main-context work can go on while
  // waiting, and returns whether the writer was refused by the deadline.
  bool refused_within(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!refused && std::chrono::steady_clock::now() < until) spin(std::chrono::milliseconds(10));
    return refused;
  }
};

TEST(BodyStream, TheWriterWaitsForRoomAndStopsAtOnceWhenTheReaderGoes) {
  // Four ways for the reader to leave: the stream closed, a pending read cancelled before writing
  // starts, a new read with an already-cancelled cancellable, or the last reference dropped.
  enum class Gone { Closed, ParkedReadCancelled, ReadAfterCancel, Dropped };
  for (Gone how : {Gone::Closed, Gone::ParkedReadCancelled, Gone::ReadAfterCancel, Gone::Dropped}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [stream, writer] = fw::detail::make_body_stream();
    GCancellable* cancel = g_cancellable_new();
    char buf[4096];
    std::string error;
    // The lambda captures nothing, so it converts to the plain function pointer GIO takes; it
    // stores a read error's text in the string passed as data.
    auto on_read = [](GObject* src, GAsyncResult* res, gpointer data) {
      GError* err = nullptr;
      if (g_input_stream_read_finish(G_INPUT_STREAM(src), res, &err) < 0) {
        *static_cast<std::string*>(data) = err->message;
        g_error_free(err);
      }
    };
    if (how == Gone::ParkedReadCancelled) {
      // The web view's way: a read waits for data and is cancelled.
      g_input_stream_read_async(stream, buf, sizeof buf, G_PRIORITY_DEFAULT, cancel, on_read, &error);
      g_cancellable_cancel(cancel);
      spin(std::chrono::milliseconds(50));
      EXPECT_FALSE(error.empty()) << "the cancelled read ended";
    }
    Producer p(writer);
    writer.reset();
    spin(std::chrono::milliseconds(300));
    // With nobody reading for 300 ms, the writer must block once the buffer is full; at most eight
    // 64 KiB pieces get through.
    EXPECT_LE(p.written.load(), 512u * 1024) << "the buffer is bounded";
    switch (how) {
      case Gone::Closed: g_input_stream_close(stream, nullptr, nullptr); break;
      case Gone::ParkedReadCancelled: break;
      case Gone::ReadAfterCancel:
        g_cancellable_cancel(cancel);
        g_input_stream_read_async(stream, buf, sizeof buf, G_PRIORITY_DEFAULT, cancel, on_read, &error);
        break;
      case Gone::Dropped:
        g_object_unref(stream);
        stream = nullptr;
        break;
    }
    EXPECT_TRUE(p.refused_within(std::chrono::seconds(3))) << "the writer still waits for room";
    if (stream) g_input_stream_close(stream, nullptr, nullptr);  // frees a writer that missed it
    p.thread.join();
    // Lets callbacks queued by the close or cancel run now, while error and buf, which a pending
    // read writes to, still exist.
    spin(std::chrono::milliseconds(20));
    if (stream) g_object_unref(stream);
    g_object_unref(cancel);
  }
}

TEST(BodyStream, AWriterNobodyReadsForTooLongGivesUp) {
  // A writer kept waiting 300 ms with no read is refused; it must not give up before that, and
  // must within 5 s.
  auto [stream, writer] = fw::detail::make_body_stream(std::nullopt, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Producer p(writer);
  writer.reset();
  EXPECT_TRUE(p.refused_within(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  p.thread.join();
  // A reader that comes back after all learns that the body broke off.
  Reader r(stream);
  r.run();
  EXPECT_EQ(r.error, "nobody read the body for too long");
  g_object_unref(stream);
}

TEST(BodyStream, PacedReadsWaitForTheConsumersConfirmation) {
  std::vector<std::function<void()>> questions;
  // Window 100000, step 30000: the reader gets at most one window past the last confirmed
  // position, and each 30000 bytes handed out asks the consumer through the callback. Calling the
  // stored function confirms.
  fw::detail::Pacing pacing{100000, 30000, [&](std::function<void()> taken) { questions.push_back(std::move(taken)); }};
  auto [stream, writer] = fw::detail::make_body_stream(pacing);
  const std::size_t total = 1000000;
  std::thread producer([w = writer, total] {
    std::string piece(10000, 'p');
    // 100 pieces of 10000 bytes, matching total.
    for (std::size_t i = 0; i < total / piece.size(); ++i)
      if (!w->write(piece.data(), piece.size())) return;
    w->finish();
  });
  writer.reset();
  struct Pull {
    GInputStream* stream;
    char buf[10000];
    std::size_t got = 0;
    bool ended = false;
    void next() {
      g_input_stream_read_async(stream, buf, sizeof buf, G_PRIORITY_DEFAULT, nullptr,
                                [](GObject* src, GAsyncResult* res, gpointer data) {
                                  auto* self = static_cast<Pull*>(data);
                                  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, nullptr);
                                  // Error details are not asked for (nullptr), so an error and the
                                  // end both just set ended.
                                  if (n <= 0) {
                                    self->ended = true;
                                    return;
                                  }
                                  self->got += static_cast<std::size_t>(n);
                                  self->next();
                                },
                                this);
    }
  } pull{stream, {}};
  pull.next();
  spin(std::chrono::milliseconds(300));
  EXPECT_EQ(pull.got, 100000u) << "no further than the window before a confirmation";
  ASSERT_EQ(questions.size(), 3u) << "one question every step (at 30000, 60000 and 90000)";
  // The first confirmation (the consumer had 30000 bytes) lets the reader
  // go to 30000 + the window.
  questions[0]();
  spin(std::chrono::milliseconds(200));
  EXPECT_EQ(pull.got, 130000u);
  // A consumer that keeps up lets the whole body through.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !pull.ended && std::chrono::steady_clock::now() < until;) {
    // Pending questions are moved out before they are answered, so the loop never iterates a list
    // that a new question could be added to.
    auto asked = std::move(questions);
    questions.clear();
    for (auto& q : asked) q();
    spin(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(pull.ended);
  EXPECT_EQ(pull.got, total);
  producer.join();
  g_object_unref(stream);
}

// Another thread may read the stream the blocking way; whatever it waits
// for wakes it: a piece written or offered, or a cancel. It is not paced
// (nobody answers its questions), so a paced stream whose allowance is used
// up still hands it what is there instead of an early end.
TEST(BodyStream, ABlockingReadWakesForWhatItWaitsFor) {
  // read is the count the blocking read must return (-1 for a cancel), and got the bytes it must
  // hand back.
  struct Case {
    const char* name;
    bool paced;
    std::function<void(fw::BodyWriter&, GCancellable*)> act;
    gssize read;
    std::string got;
  };
  const Case cases[] = {
      {"written", false, [](fw::BodyWriter& w, GCancellable*) { EXPECT_TRUE(w.write("abc", 3)); }, 3, "abc"},
      {"offered", false,
       [](fw::BodyWriter& w, GCancellable*) { EXPECT_EQ(w.offer("abc", 3, [] {}), fw::BodyWriter::Room::Taken); }, 3,
       "abc"},
      {"cancelled", false, [](fw::BodyWriter&, GCancellable* c) { g_cancellable_cancel(c); }, -1, ""},
      {"paced, nothing allowed", true, [](fw::BodyWriter& w, GCancellable*) { EXPECT_TRUE(w.write("abc", 3)); }, 3,
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fw::detail::Pacing> pacing;
    // Window zero with an asking function that drops every question: a paced asynchronous reader
    // would get nothing, yet the blocking read must still get "abc".
    if (c.paced) pacing = fw::detail::Pacing{0, 1, [](std::function<void()>) {}};
    auto [stream, writer] = fw::detail::make_body_stream(pacing);
    GCancellable* cancel = g_cancellable_new();
    // The blocking read runs on a thread of its own, with the cancellable the act may trip and no
    // error out-parameter.
    auto read = std::async(std::launch::async, [s = stream, cancel] {
      char buf[16];
      gssize n = g_input_stream_read(s, buf, sizeof buf, cancel, nullptr);
      return std::make_pair(n, std::string(buf, static_cast<std::size_t>(std::max<gssize>(n, 0))));
    });
    // Gives the reader time to block first, so the act has to wake it rather than be found on
    // arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader waits by now
    c.act(*writer, cancel);
    bool woke = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    writer->finish();  // frees a reader that was not woken
    EXPECT_TRUE(woke) << "the reader still waits";
    auto [n, got] = read.get();
    EXPECT_EQ(n, c.read);
    EXPECT_EQ(got, c.got);
    g_object_unref(cancel);
    g_object_unref(stream);
  }
}

TEST(BodyStream, ABreakEndsTheReadWithAnError) {
  // Both a fail with a reason and a writer released without finish or fail must end the read with
  // the same error text, after the bytes already written and without an end.
  for (bool dropped : {false, true}) {
    auto [stream, writer] = fw::detail::make_body_stream();
    // Moved into the thread, so w.reset() drops the only reference.
    std::thread producer([w = std::move(writer), dropped]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      w->write("abc", 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!dropped) w->fail("the body broke off");
      w.reset();
    });
    Reader r(stream);
    r.run();
    producer.join();
    EXPECT_EQ(r.got, "abc");
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.error, "the body broke off");
    g_object_unref(stream);
  }
}

}  // namespace
