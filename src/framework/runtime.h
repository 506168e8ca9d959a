// A small async runtime: a worker pool for detached tasks and a pool for
// blocking work, with a blocking wait for synchronous callers.
//
// Tasks are plain callables. Neither the task pool nor the blocking pool has
// a fixed cap: a job that arrives while every thread is busy (running or
// waiting) gets a new thread at once, so a task started behind any number of
// waiting tasks never queues behind them. Threads above the first leave after
// a while without work. When a thread cannot be started, the job stays queued
// and runs as soon as a thread of its pool is free (or a later job manages to
// start one); it never runs on the thread that queued it.
//
// `blocking()` called on a task's own thread runs the job right there: the
// task's thread is its own for as long as it lives, and the pool starts other
// threads for other tasks, so a waiting task holds exactly one thread and
// nothing else waits for it. Work that waits on outside events for a long
// time (a user's answer, a peer's signal) should not wait on a thread at all;
// it belongs on an event loop with a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace fw::rt {

// Starts `task` detached on the worker pool. Nothing awaits or cancels it.
// An exception escaping the task ends that task only; it is written to
// standard error as one line.
void spawn(std::function<void()> task);

// Starts `task` on a pool of at most one thread per processor, for short
// work that only computes and never waits (decoding built-in content): a
// burst of such tasks queues instead of starting a thread each.
void spawn_compute(std::function<void()> task);

// Runs `job` on the blocking pool.
void spawn_blocking_raw(std::function<void()> job);

// Whether the calling thread is one of the task pool's threads.
bool on_task_thread();

// Starts `body` on a detached thread of its own; false when the system
// refuses one (or `testing::fail_thread_starts` makes it fail).
bool start_thread(std::function<void()> body);

namespace detail {
// Wraps `job` so that its result or exception lands in a future.
template <class F>
auto packaged(F job) {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto fut = promise->get_future();
  std::function<void()> run = [promise, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  return std::make_pair(std::move(run), std::move(fut));
}
}  // namespace detail

// Runs `job` on the blocking pool and returns a future of its result. The
// future holds the job's exception when it threw.
template <class F>
auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F>> {
  auto [run, fut] = detail::packaged(std::move(job));
  spawn_blocking_raw(std::move(run));
  return std::move(fut);
}

// Runs `job` and waits for it: on the calling thread when that is a task's
// own thread, otherwise on the blocking pool. Gives no value when the job
// ended abnormally (threw); for a job without a result, whether it ended
// normally.
template <class F>
auto blocking(F job) {
  using R = std::invoke_result_t<F>;
  std::future<R> fut;
  if (on_task_thread()) {
    auto [run, f] = detail::packaged(std::move(job));
    run();
    fut = std::move(f);
  } else {
    fut = spawn_blocking(std::move(job));
  }
  if constexpr (std::is_void_v<R>) {
    try {
      fut.get();
      return true;
    } catch (...) {
      return false;
    }
  } else {
    try {
      return std::optional<R>(fut.get());
    } catch (...) {
      return std::optional<R>();
    }
  }
}

// Blocking wait for a synchronous caller: runs `job` on the worker pool and
// waits for its result on the calling thread (right there when the caller is
// itself a task). Rethrows the job's exception.
template <class F>
auto block_on(F job) -> std::invoke_result_t<F> {
  auto [run, fut] = detail::packaged(std::move(job));
  if (on_task_thread()) {
    run();
  } else {
    spawn(std::move(run));
  }
  return fut.get();
}

// A pool of threads for one kind of work. A job that arrives while every
// thread is busy gets a new thread at once, up to `max_threads` (0: no cap);
// beyond the cap jobs wait in the order they came, holding no thread.
// Threads leave after `idle` without work. A capped pool must never run a
// job that waits for another job of the same pool (or for anything that
// waits for one), or it can stall: work that needs a further step posts it.
class Pool {
 public:
  Pool(const char* area, std::size_t max_threads, std::chrono::seconds idle, bool task_threads = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> job);

  std::size_t capacity() const;  // 0: no cap
  std::size_t threads() const;
  std::size_t queued() const;  // jobs waiting for a thread

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Marks one piece of work under way for as long as it lives. When the last
// of a burst (more than one at a time) ends, the memory the process freed
// meanwhile goes back to the system: the threads that freed it would
// otherwise keep it for later. This is the one place that decides when. The
// trim runs on the blocking pool, once per burst, never on the thread where
// the last piece ended: that may be a thread other work waits for.
class Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// Counters for tests and diagnostics.
struct Stats {
  std::size_t workers;           // threads of the task pool
  std::size_t blocking_threads;  // threads of the blocking pool
  std::size_t queued;            // jobs of both pools waiting for a thread
};
Stats stats();

namespace testing {
// Makes the next `n` thread starts (of the runtime's pools and of
// `start_thread`) fail, as when the system refuses a new thread.
void fail_thread_starts(std::size_t n);
// How many times freed memory has gone back to the system, and the thread
// that did it last.
std::size_t trims();
std::thread::id last_trim_thread();
}  // namespace testing

}  // namespace fw::rt
