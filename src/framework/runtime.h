// A small async runtime: a worker pool for detached tasks and a growable
// pool for blocking work, with a blocking wait for synchronous callers.
//
// Tasks are plain callables. A task that needs to wait on blocking work hands
// it to the blocking pool with `blocking()` and waits on the returned future;
// the worker pool grows when every worker is busy, so a waiting task never
// starves the tasks queued behind it.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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

// Runs `job` on the blocking pool and returns a future of its result. The
// future holds the job's exception when it threw.
void spawn_blocking_raw(std::function<void()> job);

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

template <class F>
auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F>> {
  auto [run, fut] = detail::packaged(std::move(job));
  spawn_blocking_raw(std::move(run));
  return std::move(fut);
}

// Runs `job` on the blocking pool and waits for it. Gives no value when the
// job ended abnormally (threw); for a job without a result, whether it ended
// normally.
template <class F>
auto blocking(F job) {
  using R = std::invoke_result_t<F>;
  auto fut = spawn_blocking(std::move(job));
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
// waits for its result on the calling thread. Rethrows the job's exception.
template <class F>
auto block_on(F job) -> std::invoke_result_t<F> {
  auto [run, fut] = detail::packaged(std::move(job));
  spawn(std::move(run));
  return fut.get();
}

// Counters for tests and diagnostics.
struct Stats {
  std::size_t workers;
  std::size_t blocking_threads;
};
Stats stats();

}  // namespace fw::rt
