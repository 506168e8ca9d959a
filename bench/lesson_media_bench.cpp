// Lesson media store: (1) a 5 MiB kept file answered through the store
// against reading the same file from disk; (2) 200 requests for 200 kept
// files at once while a main loop runs, measuring the longest time the main
// loop is kept from running.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <vector>

#include "framework/runtime.h"
#include "lesson_media/lesson_media.h"

namespace lm = kestrune::lesson_media;
using Clock = std::chrono::steady_clock;

namespace {

// Both the number of kept files written for part (2) and the answer count that ends each burst's
// main loop.
constexpr int files = 200;

// Appends 64 KiB pieces to a growing string until read returns 0 or an error; callers check the
// size they get back.
std::string raw_read(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Allocates the file's size once and reads into place. The returned string always has the file's
// size, whatever was read.
std::string raw_read_sized(const std::string& path) {
  std::string out(std::filesystem::file_size(path), '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::read(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// Bytes are divided by 2^20 and then by seconds; 5 MiB × 200 rounds in 1 s gives 1000 MiB/s.
double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// The whole path is percent-encoded into one segment; i = -1 gives "f-1", the file written for
// part (1).
fw::SchemeRequest request_for(int i) {
  return fw::SchemeRequest{"GET",
                           "lessonmedia://localhost/lesson-audio%2Fbench%2Ff" + std::to_string(i) + ".mp3%3Ftoken%3Dt",
                           {},
                           {},
                           {}};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/lesson-media-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl must be writable.
  std::string dir = mkdtemp(tmpl);
  const std::string root = dir + "/lesson-media";
  auto state = lm::LessonMediaState::make_default();
  // Returns nullptr for every answer, so no answer is turned into a stream.
  lm::StartStream no_stream = [](fw::HttpAnswer) { return nullptr; };
  // No back end: every answer must come from the store.
  lm::MediaClient none = lm::make_client("https://127.0.0.1:1", "");

  // (1) Throughput of a 5 MiB kept file.
  const std::size_t size = 5 * 1024 * 1024;
  auto big = request_for(-1);
  // kept_at(root) is where the store looks for this request, so writing the file there first lets
  // the store answer without the back end.
  std::string kept = lm::lesson_file("/lesson-audio%2Fbench%2Ff-1.mp3%3Ftoken%3Dt")->kept_at(root);
  lm::write_kept(kept, std::string(size, 'k'));
  const int rounds = 200;
  for (int i = 0; i < 10; ++i) (void)raw_read(kept);  // warm the page cache
  // Both run on a task of the runtime, where scheme requests are answered.
  auto best_of = [&](auto fn) {
    // Each measurement runs on a runtime task via block_on and keeps the fastest of 5 repetitions,
    // each making rounds calls.
    return fw::rt::block_on([&] {
      Clock::duration best = Clock::duration::max();
      for (int rep = 0; rep < 5; ++rep) {
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) fn();
        best = std::min(best, Clock::now() - t0);
      }
      return best;
    });
  };
  auto raw = best_of([&] {
    if (raw_read(kept).size() != size) std::abort();
  });
  auto raw_sized = best_of([&] {
    if (raw_read_sized(kept).size() != size) std::abort();
  });
  auto store = best_of([&] {
    // The promise turns the callback into a blocking wait, so one answer finishes before the next
    // starts; a missing answer, a wrong status or a short body aborts.
    std::promise<std::optional<fw::HttpAnswer>> answer;
    auto got = answer.get_future();
    lm::start_answer(*state, root, &none, big, no_stream,
                     [&answer](std::optional<fw::HttpAnswer> a) { answer.set_value(std::move(a)); });
    auto a = got.get();
    if (!a || a->status != 200 || a->body.size() != size) std::abort();
  });
  std::printf("5 MiB kept file, %d answers, best of 5 runs:\n", rounds);
  std::printf("  raw read (64 KiB pieces):        %8.0f MiB/s\n", mib_per_s(size * rounds, raw));
  std::printf("  raw read (one sized buffer):     %8.0f MiB/s\n", mib_per_s(size * rounds, raw_sized));
  // The ratios are raw time over store time, so values above 1 mean the store was faster.
  std::printf("  answered through the store:      %8.0f MiB/s  (%.2fx the pieces read, %.2fx the sized read)\n",
              mib_per_s(size * rounds, store), std::chrono::duration<double>(raw) / store,
              std::chrono::duration<double>(raw_sized) / store);

  // (2) 200 requests for 200 kept files at once.
  for (int i = 0; i < files; ++i)
    lm::write_kept(lm::lesson_file("/lesson-audio%2Fbench%2Ff" + std::to_string(i) + ".mp3%3Ftoken%3Dt")->kept_at(root),
                   std::string(64 * 1024 + i, 'a'));
  // per_call is how many requests one idle turn hands over: 1 spreads them over 200 turns, and
  // files starts all of them in one turn.
  auto burst = [&](int per_call) {
    // Each burst gets its own state, so the second burst is not shaped by what the first left
    // behind.
    auto fresh_state = lm::LessonMediaState::make_default();
    GMainContext* ctx = g_main_context_default();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::atomic<int> answered{0};
    int ok = 0;
    gint64 longest = 0, last = g_get_monotonic_time(), dispatch_us = 0, work_us = 0;
    struct Tick {
      gint64* longest;
      gint64* last;
    } tick{&longest, &last};
    // A 1 ms timer; the largest gap between its ticks is the longest time the loop was kept busy.
    // For example, ticks 17 ms apart count as a 17 ms stall.
    GSource* timer = g_timeout_source_new(1);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Tick*>(data);
          gint64 now = g_get_monotonic_time();
          *t->longest = std::max(*t->longest, now - *t->last);
          *t->last = now;
          return G_SOURCE_CONTINUE;
        },
        &tick, nullptr);
    g_source_attach(timer, ctx);
    // Allocated on a worker for each answer and deleted on the main thread after delivery.
    struct Done {
      GMainLoop* loop;
      int* ok;
      std::atomic<int>* answered;
      fw::HttpAnswer answer;
      gint64* work_us;
    };
    // Start and tick live on burst's stack; this holds because g_main_loop_run does not return
    // until every answer has been delivered.
    struct Start {
      lm::LessonMediaState* state;
      const std::string* root;
      const lm::MediaClient* none;
      lm::StartStream* no_stream;
      GMainContext* ctx;
      GMainLoop* loop;
      int* ok;
      std::atomic<int>* answered;
      int per_call;
      int next;
      gint64* dispatch_us;
      gint64* work_us;
    } start{fresh_state.get(), &root, &none, &no_stream, ctx, loop, &ok, &answered, per_call, 0, &dispatch_us, &work_us};
    auto t0 = Clock::now();
    // The requests arrive on the main thread, as the web view hands them
    // over, and start their tasks as the scheme handler does; each answer
    // comes back to the main thread and is turned into a stream there, as
    // the scheme's responder does.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* st = static_cast<Start*>(data);
          gint64 t = g_get_monotonic_time();
          for (int k = 0; k < st->per_call && st->next < files; ++k) {
            // The task captures its request by value, and next advances on the main thread before
            // the task starts.
            lm::start_task([st, req = request_for(st->next++)] {
              lm::start_answer(*st->state, *st->root, st->none, req, *st->no_stream, [st](std::optional<fw::HttpAnswer> a) {
              // A missing answer becomes a 500, which counts as answered but not ok.
              auto* done = new Done{st->loop, st->ok, st->answered, a ? std::move(*a) : lm::status_only(500), st->work_us};
              // Moves delivery onto the main context, where the answer is copied into a GBytes and
              // a memory stream; that copy is the work timed into work_us.
              g_main_context_invoke(
                  st->ctx,
                  [](gpointer d_) -> gboolean {
                    auto* d = static_cast<Done*>(d_);
                    gint64 t1 = g_get_monotonic_time();
                    GBytes* bytes = g_bytes_new(d->answer.body.data(), d->answer.body.size());
                    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
                    g_object_unref(s);
                    g_bytes_unref(bytes);
                    if (d->answer.status == 200) ++*d->ok;
                    // The last of the answers ends the loop, and the count is atomic.
                    if (++*d->answered == files) g_main_loop_quit(d->loop);
                    *d->work_us = std::max(*d->work_us, g_get_monotonic_time() - t1);
                    delete d;
                    return G_SOURCE_REMOVE;
                  },
                  done);
              });
            });
          }
          *st->dispatch_us = std::max(*st->dispatch_us, g_get_monotonic_time() - t);
          // The idle source repeats until all requests have been handed over.
          return st->next < files ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &start, nullptr);
    g_main_loop_run(loop);
    auto elapsed = Clock::now() - t0;
    // The timer stays attached through the whole run, so tick must outlive it.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_loop_unref(loop);
    std::printf("200 requests for 200 kept files (64 KiB each), %d handed over per main-loop turn:\n", per_call);
    std::printf("  answered 200: %d, all in %.1f ms\n", ok, std::chrono::duration<double, std::milli>(elapsed).count());
    std::printf("  longest main-loop stall: %.2f ms (limit 16 ms)\n", static_cast<double>(longest) / 1000.0);
    std::printf("  main thread's own work: longest hand-over turn %.2f ms, longest answer delivery %.3f ms\n",
                static_cast<double>(dispatch_us) / 1000.0, static_cast<double>(work_us) / 1000.0);
    // Passes only if all 200 answers are 200 and no gap reached 16,000 µs.
    return ok == files && longest < 16000;
  };
  // Only the one-per-turn burst decides the exit code; the all-at-once burst is only reported.
  bool one_by_one = burst(1);
  bool all_at_once = burst(files);
  (void)all_at_once;
  std::filesystem::remove_all(dir);
  return one_by_one ? 0 : 1;
}
