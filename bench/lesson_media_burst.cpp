// Lesson media under a burst: N requests (default 300) for N different
// files, all handed over at once as the web view hands them to the scheme
// handler, against a loopback HTTPS back end that answers each after a
// pause. Reports whether every request was answered, the process's peak
// thread count and its resident memory before, at the peak, when the last
// answer arrived and after the burst has settled. Then, with `--in-flight`,
// K requests (6 to 256) for files the back end answers only after 4 s:
// the exchanges open at once (connections to the back end), the process's
// threads while they wait, and how long all K took. The back end runs in a
// child process, so that its threads and memory are not counted. Not part
// of CTest; see README.md.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/runtime.h"
#include "lesson_media/lesson_media.h"
#include "support/https_server.h"
#include "support/process_figures.h"

using namespace std::chrono_literals;
namespace lm = kestrune::lesson_media;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::rss_kib;
using testsupport::thread_count;

std::string object_path(int i) { return "/storage/v1/object/sign/lesson-images/burst/f" + std::to_string(i) + ".png"; }
std::string slow_path(int i) { return "/storage/v1/object/sign/lesson-images/slow/f" + std::to_string(i) + ".png"; }
constexpr int kSlowFiles = 256 + 64 + 16 + 6;
constexpr auto kSlowPause = 4s;

// The back end, in the child: every file answers after `pause` with `size`
// bytes. Writes its origin and CA file to `out`, then serves until `in`
// closes.
[[noreturn]] void back_end(int n, int in, int out, std::chrono::milliseconds pause, std::size_t size) {
  testsupport::HttpsServer server;
  for (int i = 0; i < n; ++i)
    testsupport::serve_fixed(server, object_path(i), 200, std::string(size, static_cast<char>('a' + i % 26)), pause);
  for (int i = 0; i < kSlowFiles; ++i) testsupport::serve_fixed(server, slow_path(i), 200, "slow", kSlowPause);
  std::string info = server.origin() + "\n" + server.ca_file() + "\n";
  if (::write(out, info.data(), info.size()) != static_cast<ssize_t>(info.size())) _exit(1);
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool in_flight = argc > 1 && std::string(argv[argc - 1]) == "--in-flight";
  const int n = argc > 1 && std::string(argv[1]) != "--in-flight" ? std::atoi(argv[1]) : 300;
  const auto pause = 200ms;
  const std::size_t size = 100 * 1024;

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 2;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    back_end(n, to_child[0], from_child[1], pause, size);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string info;
  char buf[512];
  for (ssize_t got; std::count(info.begin(), info.end(), '\n') < 2 && (got = ::read(from_child[0], buf, sizeof buf)) > 0;)
    info.append(buf, static_cast<std::size_t>(got));
  auto nl = info.find('\n');
  if (nl == std::string::npos) return 2;
  const std::string origin = info.substr(0, nl);
  const std::string ca = info.substr(nl + 1, info.find('\n', nl + 1) - nl - 1);

  char tmpl[] = "/tmp/lesson-media-burst-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string root = dir + "/lesson-media";
  auto state = lm::LessonMediaState::make_default();
  const lm::MediaClient media = lm::make_client(origin, ca);
  lm::StartStream no_stream = [](fw::HttpAnswer) { return nullptr; };

  auto request = [&](int i) {
    return fw::SchemeRequest{
        "GET", "lessonmedia://localhost/lesson-images%2Fburst%2Ff" + std::to_string(i) + ".png%3Ftoken%3Dt", {}, {}, {}};
  };

  // One request first, so that the one-time set-up (the HTTP library, the
  // first pool threads) is in the baseline.
  std::atomic<int> answered{0}, ok{0};
  auto ask = [&](int i) {
    lm::start_answer(*state, root, &media, request(i), no_stream, [&](std::optional<fw::HttpAnswer> a) {
      if (a && a->status == 200 && a->body.size() == size) ++ok;
      ++answered;
    });
  };
  ask(n);  // not served: answered 404 by the back end
  while (answered.load() < 1) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(1s);
  answered = 0;
  ok = 0;

  std::atomic<bool> sampling{true};
  std::atomic<int> peak_threads{0};
  std::atomic<long> peak_rss{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), thread_count());
      peak_rss = std::max(peak_rss.load(), rss_kib());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  const int threads_before = thread_count();
  const long rss_before = rss_kib();

  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ask(i);
  while (answered.load() < n && Clock::now() - t0 < 300s) std::this_thread::sleep_for(1ms);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const int threads_end = thread_count();
  const long rss_end = rss_kib();
  std::this_thread::sleep_for(2s);
  const int threads_2s = thread_count();
  const long rss_2s = rss_kib();
  // Idle pool threads leave after at most 30 s.
  std::this_thread::sleep_for(31s);
  sampling = false;
  sampler.join();
  const int threads_settled = thread_count();
  const long rss_settled = rss_kib();

  std::printf("%d requests for %d files of %zu KiB, back end answers after %lld ms\n", n, n, size / 1024,
              static_cast<long long>(pause.count()));
  std::printf("  answered: %d (200 with the whole body: %d) in %.2f s\n", answered.load(), ok.load(), took);
  std::printf("  threads:  before %d, peak %d, at the last answer %d, 2 s later %d, 31 s later %d\n", threads_before,
              peak_threads.load(), threads_end, threads_2s, threads_settled);
  std::printf("  RSS KiB:  before %ld, peak %ld, at the last answer %ld, 2 s later %ld, 31 s later %ld\n", rss_before,
              peak_rss.load(), rss_end, rss_2s, rss_settled);

  int slow_ok = 0;
  if (in_flight) {
    std::printf("requests the back end answers after %lld s, all at once:\n",
                static_cast<long long>(std::chrono::seconds(kSlowPause).count()));
    int next = 0;
    for (int k : {6, 16, 64, 256}) {
      std::atomic<int> done{0}, good{0};
      const int threads_at_start = thread_count(), sockets_before = testsupport::open_descriptors("socket:");
      auto t = Clock::now();
      for (int i = 0; i < k; ++i) {
        fw::SchemeRequest req{"GET",
                              "lessonmedia://localhost/lesson-images%2Fslow%2Ff" + std::to_string(next++) +
                                  ".png%3Ftoken%3Dt",
                              {},
                              {},
                              {}};
        lm::start_answer(*state, root, &media, req, no_stream, [&](std::optional<fw::HttpAnswer> a) {
          if (a && a->status == 200) ++good;
          ++done;
        });
      }
      std::this_thread::sleep_for(2s);
      const int threads_waiting = thread_count(), sockets_waiting = testsupport::open_descriptors("socket:");
      while (done.load() < k && Clock::now() - t < 900s) std::this_thread::sleep_for(5ms);
      const double all = std::chrono::duration<double>(Clock::now() - t).count();
      std::printf("  %4d requests: open connections %d (before %d), threads %d (before %d); all answered in %.1f s, "
                  "%d with 200\n",
                  k, sockets_waiting, sockets_before, threads_waiting, threads_at_start, all, good.load());
      slow_ok += good.load() == k ? 1 : 0;
      std::this_thread::sleep_for(1s);
    }
  }

  ::close(to_child[1]);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return answered.load() == n && ok.load() == n ? 0 : 1;
}
