#include "framework/runtime.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace fw::rt {
namespace {

std::atomic<std::size_t> g_failing_starts{0};
thread_local bool t_task_thread = false;

}  // namespace

bool start_thread(std::function<void()> body) {
  for (std::size_t n = g_failing_starts.load(); n > 0;) {
    if (g_failing_starts.compare_exchange_weak(n, n - 1)) return false;
  }
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Threads are detached: they are never joined, also not at exit, where the
// process ends with `_exit`. Each holds the pool's state, so a pool dropped
// while its threads still run leaves them to finish and leave.
struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  Impl(const char* a, std::size_t m, std::chrono::seconds i, bool t) : area(a), max(m), idle(i), task_pool(t) {}

  void push(std::function<void()> job) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(job));
    // Start a thread for every queued job no idle thread will take: this also
    // retries jobs left queued by an earlier failed start.
    std::size_t wanted = queue.size() > idle_threads + starting ? queue.size() - idle_threads - starting : 0;
    if (max != 0) wanted = std::min(wanted, max > threads ? max - threads : 0);
    if (idle_threads > 0) cv.notify_all();
    while (wanted-- > 0) {
      ++threads;
      ++starting;
      lock.unlock();
      bool started = start_thread([self = shared_from_this()] { self->loop(); });
      lock.lock();
      if (!started) {
        --threads;
        --starting;
        std::fprintf(stderr, "%s: could not start a thread; the job waits for a free one\n", area);
        break;
      }
    }
  }

  void run(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a task failed: %s\n", area, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a task failed\n", area);
    }
  }

  void loop() {
    t_task_thread = task_pool;
    std::unique_lock lock(mu);
    --starting;
    for (;;) {
      while (queue.empty()) {
        ++idle_threads;
        bool woke = cv.wait_for(lock, idle, [this] { return !queue.empty(); });
        --idle_threads;
        if (!woke) {
          --threads;
          return;
        }
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run(job);
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }

  const char* area;
  const std::size_t max;
  const std::chrono::seconds idle;
  const bool task_pool;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::size_t starting = 0;  // started threads that have not reached their loop yet
};

Pool::Pool(const char* area, std::size_t max_threads, std::chrono::seconds idle, bool task_threads)
    : impl_(std::make_shared<Impl>(area, max_threads, idle, task_threads)) {}
Pool::~Pool() = default;

void Pool::post(std::function<void()> job) { impl_->push(std::move(job)); }
std::size_t Pool::capacity() const { return impl_->max; }
std::size_t Pool::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads;
}
std::size_t Pool::queued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

namespace {

// Leaked on purpose: detached pool threads may still run while static
// destructors would otherwise tear the pools down.
Pool& workers() {
  static Pool* p = new Pool("async runtime", 0, std::chrono::seconds(30), true);
  return *p;
}

Pool& compute_pool() {
  static Pool* p = new Pool("compute pool", std::max(1u, std::thread::hardware_concurrency()),
                            std::chrono::seconds(30), false);
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool("blocking pool", 0, std::chrono::seconds(10), false);
  return *p;
}

}  // namespace

void spawn(std::function<void()> task) { workers().post(std::move(task)); }

void spawn_compute(std::function<void()> task) { compute_pool().post(std::move(task)); }

void spawn_blocking_raw(std::function<void()> job) { blocking_pool().post(std::move(job)); }

bool on_task_thread() { return t_task_thread; }

Stats stats() {
  return Stats{workers().threads(), blocking_pool().threads(), workers().queued() + blocking_pool().queued()};
}

// ---------------------------------------------------------------------------
// Bursts

namespace {
std::mutex g_busy_mu;
std::size_t g_busy = 0;
bool g_burst = false;
std::atomic<std::size_t> g_trims{0};
std::atomic<std::thread::id> g_trim_thread{};
}  // namespace

Busy::Busy() {
  std::lock_guard lock(g_busy_mu);
  if (++g_busy > 1) g_burst = true;
}

Busy::~Busy() {
  {
    std::lock_guard lock(g_busy_mu);
    if (--g_busy != 0 || !g_burst) return;
    g_burst = false;
  }
  // Every allocator arena (the C library keeps what threads freed for
  // reuse); worth its cost after a burst, not after every piece of work.
  // Never on this thread: the last piece may end on one that other work
  // waits for, and a trim over every arena takes a while.
  spawn_blocking_raw([] {
    ::malloc_trim(0);
    g_trim_thread.store(std::this_thread::get_id());
    ++g_trims;
  });
}

namespace testing {
void fail_thread_starts(std::size_t n) { g_failing_starts.store(n); }
std::size_t trims() { return g_trims.load(); }
std::thread::id last_trim_thread() { return g_trim_thread.load(); }
}  // namespace testing

}  // namespace fw::rt
