// Streamed scheme answers: the reader on a main loop never waits for the
// writer, the buffer stays bounded, and the end or a break reaches the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/body_stream.h"

namespace {

struct Reader {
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
  void next() { g_input_stream_read_async(stream, buf, sizeof buf, G_PRIORITY_DEFAULT, nullptr, on_read, this); }

  // Reads to the end on a loop of its own, measuring how long the loop is
  // ever kept from running.
  void run() {
    g_main_context_push_thread_default(ctx);
    GSource* tick = g_timeout_source_new(1);
    static gint64 last;
    last = g_get_monotonic_time();
    g_source_set_callback(
        tick,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Reader*>(data);
          gint64 now = g_get_monotonic_time();
          self->longest_iteration_us = std::max(self->longest_iteration_us, now - last);
          last = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(tick, ctx);
    next();
    g_main_loop_run(loop);
    g_source_destroy(tick);
    g_source_unref(tick);
    g_main_context_pop_thread_default(ctx);
  }
};

TEST(BodyStream, ReaderGetsEveryPieceThenTheEnd) {
  auto [stream, writer] = fw::detail::make_body_stream();
  std::size_t most_buffered_ahead = 0;
  std::atomic<std::size_t> written{0};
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
  EXPECT_LT(r.longest_iteration_us, 200000) << "the reading loop was held up";
  g_object_unref(stream);
}

TEST(BodyStream, WriterBlocksWhileTheBufferIsFullAndStopsWhenTheReaderGoes) {
  auto [stream, writer] = fw::detail::make_body_stream();
  std::atomic<std::size_t> written{0};
  std::atomic<bool> refused{false};
  std::thread producer([w = writer, &written, &refused] {
    std::string piece(65536, 'x');
    for (int i = 0; i < 100; ++i) {
      if (!w->write(piece.data(), piece.size())) {
        refused = true;
        return;
      }
      written += piece.size();
    }
  });
  writer.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(written.load(), 512u * 1024) << "the buffer is bounded";
  EXPECT_FALSE(refused.load());
  g_input_stream_close(stream, nullptr, nullptr);
  producer.join();
  EXPECT_TRUE(refused.load());
  g_object_unref(stream);
}

TEST(BodyStream, ABreakEndsTheReadWithAnError) {
  for (bool dropped : {false, true}) {
    auto [stream, writer] = fw::detail::make_body_stream();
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
