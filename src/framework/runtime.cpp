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

// ---------------------------------------------------------------------------
// Lanes

struct Lane::Impl : std::enable_shared_from_this<Lane::Impl> {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::function<void()> job;
    Clock::time_point posted;
    std::optional<Clock::duration> max_wait;
    std::function<void()> expired;
  };

  Impl(const char* a, std::size_t cap, std::chrono::seconds i) : area(a), max(std::max<std::size_t>(1, cap)), idle(i) {}

  const char* area;
  const std::size_t max;
  const std::chrono::seconds idle;
  mutable std::mutex mu;
  std::condition_variable cv;        // workers wait here for jobs
  std::condition_variable timer_cv;  // the timer waits here for deadlines
  std::deque<Entry> queue;
  std::size_t workers = 0, idle_workers = 0, starting = 0;
  bool timer = false;
  Clock::time_point last_start = Clock::now();  // when a thread last took a job

  // A job's wait counts from when it was posted or from when the lane last
  // started a job, whichever is later: a queue that moves, however long,
  // keeps its jobs; one stuck behind jobs that never end gives them up.
  Clock::time_point deadline_of(const Entry& e) const { return std::max(e.posted, last_start) + *e.max_wait; }

  void push(Entry e) {
    std::unique_lock lock(mu);
    const bool timed = e.max_wait.has_value();
    queue.push_back(std::move(e));
    std::size_t free = idle_workers + starting;
    std::size_t wanted = queue.size() > free ? queue.size() - free : 0;
    wanted = std::min(wanted, max > workers ? max - workers : 0);
    if (idle_workers > 0) cv.notify_one();
    while (wanted-- > 0) {
      ++workers;
      ++starting;
      lock.unlock();
      bool started = start_thread([self = shared_from_this()] { self->work(); });
      lock.lock();
      if (!started) {
        --workers;
        --starting;
        std::fprintf(stderr, "%s: could not start a thread; the job waits for a free one\n", area);
        break;
      }
    }
    if (!timed || queue.empty()) return;
    if (timer) {
      timer_cv.notify_one();
      return;
    }
    timer = true;
    lock.unlock();
    bool started = start_thread([self = shared_from_this()] { self->watch(); });
    lock.lock();
    if (!started) {
      timer = false;
      std::fprintf(stderr, "%s: could not start its timer; waiting jobs wait for a thread\n", area);
    }
  }

  void work() {
    std::unique_lock lock(mu);
    --starting;
    for (;;) {
      while (queue.empty()) {
        ++idle_workers;
        bool woke = cv.wait_for(lock, idle, [this] { return !queue.empty(); });
        --idle_workers;
        if (!woke) {
          // The last thread to leave hands back what the lane's threads
          // freed and kept for reuse.
          const bool last = --workers == 0;
          lock.unlock();
          if (last) release_free_memory();
          return;
        }
      }
      Entry e = std::move(queue.front());
      queue.pop_front();
      last_start = Clock::now();
      lock.unlock();
      run(e.job);
      e = Entry{};  // release captures before taking the lock again
      lock.lock();
    }
  }

  // Drops the waiting jobs whose time is up and runs their `expired`; ends
  // when no waiting job has a deadline.
  void watch() {
    std::unique_lock lock(mu);
    for (;;) {
      std::optional<Clock::time_point> next;
      std::vector<std::function<void()>> due;
      const auto now = Clock::now();
      for (auto it = queue.begin(); it != queue.end();) {
        if (!it->max_wait) {
          ++it;
          continue;
        }
        const auto deadline = deadline_of(*it);
        if (deadline <= now) {
          due.push_back(std::move(it->expired));
          it = queue.erase(it);
          continue;
        }
        if (!next || deadline < *next) next = deadline;
        ++it;
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& f : due) run(f);
        due.clear();
        lock.lock();
        continue;
      }
      if (!next) {
        timer = false;
        return;
      }
      timer_cv.wait_until(lock, *next);
    }
  }

  void run(std::function<void()>& f) {
    if (!f) return;
    try {
      f();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: a job failed: %s\n", area, ex.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a job failed\n", area);
    }
  }
};

Lane::Lane(const char* area, std::size_t threads, std::chrono::seconds idle)
    : impl_(std::make_shared<Impl>(area, threads, idle)) {}

Lane::~Lane() = default;

void Lane::post(std::function<void()> job) {
  impl_->push(Impl::Entry{std::move(job), Impl::Clock::now(), std::nullopt, nullptr});
}

void Lane::post(std::function<void()> job, std::chrono::steady_clock::duration max_wait, std::function<void()> expired) {
  impl_->push(Impl::Entry{std::move(job), Impl::Clock::now(), max_wait, std::move(expired)});
}

std::size_t Lane::capacity() const { return impl_->max; }

std::size_t Lane::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers + (impl_->timer ? 1 : 0);
}

std::size_t Lane::queued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

void release_free_memory() { ::malloc_trim(0); }

namespace testing {
void fail_thread_starts(std::size_t n) { g_failing_starts.store(n); }
}  // namespace testing

}  // namespace fw::rt
