#include "framework/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace fw::rt {
namespace {

std::atomic<std::size_t> g_failing_starts{0};
thread_local bool t_task_thread = false;

// Starts a detached thread; false when the system (or a test) refuses one.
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

// A pool that starts a thread whenever a job arrives and no thread is idle,
// up to `max_threads` (0: no cap). Threads leave after `idle` without work.
// Threads are detached: they are never joined, also not at exit, where the
// process ends with `_exit`.
class Pool {
 public:
  Pool(const char* area, std::size_t max_threads, std::chrono::seconds idle, bool task_pool)
      : area_(area), max_(max_threads), idle_(idle), task_pool_(task_pool) {}

  void push(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    // Start a thread for every queued job no idle thread will take: this also
    // retries jobs left queued by an earlier failed start.
    std::size_t wanted = queue_.size() > idle_threads_ + starting_ ? queue_.size() - idle_threads_ - starting_ : 0;
    if (max_ != 0) wanted = std::min(wanted, max_ > threads_ ? max_ - threads_ : 0);
    if (idle_threads_ > 0) cv_.notify_all();
    while (wanted-- > 0) {
      ++threads_;
      ++starting_;
      lock.unlock();
      bool started = start_thread([this] { loop(); });
      lock.lock();
      if (!started) {
        --threads_;
        --starting_;
        std::fprintf(stderr, "%s: could not start a thread; the job waits for a free one\n", area_);
        break;
      }
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

  std::size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void run(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a task failed: %s\n", area_, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a task failed\n", area_);
    }
  }

  void loop() {
    t_task_thread = task_pool_;
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      while (queue_.empty()) {
        ++idle_threads_;
        bool woke = cv_.wait_for(lock, idle_, [this] { return !queue_.empty(); });
        --idle_threads_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run(job);
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }

  const char* area_;
  const std::size_t max_;
  const std::chrono::seconds idle_;
  const bool task_pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
  std::size_t starting_ = 0;  // started threads that have not reached their loop yet
};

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

void spawn(std::function<void()> task) { workers().push(std::move(task)); }

void spawn_compute(std::function<void()> task) { compute_pool().push(std::move(task)); }

void spawn_blocking_raw(std::function<void()> job) { blocking_pool().push(std::move(job)); }

bool on_task_thread() { return t_task_thread; }

Stats stats() {
  return Stats{workers().threads(), blocking_pool().threads(), workers().queued() + blocking_pool().queued()};
}

namespace testing {
void fail_thread_starts(std::size_t n) { g_failing_starts.store(n); }
}  // namespace testing

}  // namespace fw::rt
