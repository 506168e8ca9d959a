#include "framework/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace fw::rt {
namespace {

// A pool that keeps `min_threads` threads and grows, up to `max_threads`,
// whenever a job arrives while every thread is busy. Threads above the
// minimum leave after `idle` without work. Threads are detached: they are
// never joined, also not at exit, where the process ends with `_exit`.
class Pool {
 public:
  Pool(const char* area, std::size_t min_threads, std::size_t max_threads,
       std::chrono::seconds idle)
      : area_(area), min_(min_threads), max_(max_threads), idle_(idle) {}

  void push(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_threads_ >= queue_.size() || threads_ >= max_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "%s: could not start a thread: %s\n", area_, e.what());
      lock.lock();
      --threads_;
      if (threads_ == 0) {
        // Nothing can run the job: run it here rather than lose it.
        auto j = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        run(j);
      } else {
        cv_.notify_one();
      }
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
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
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_threads_;
        bool woke = cv_.wait_for(lock, idle_, [this] { return !queue_.empty(); });
        --idle_threads_;
        if (!woke && threads_ > min_) {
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
  const std::size_t min_;
  const std::size_t max_;
  const std::chrono::seconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
};

// Leaked on purpose: detached pool threads may still run while static
// destructors would otherwise tear the pools down.
Pool& workers() {
  static Pool* p = new Pool("async runtime", 0, 256, std::chrono::seconds(30));
  return *p;
}

Pool& compute_pool() {
  static Pool* p = new Pool("compute pool", 0, std::max(1u, std::thread::hardware_concurrency()),
                            std::chrono::seconds(30));
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool("blocking pool", 0, 512, std::chrono::seconds(10));
  return *p;
}

}  // namespace

void spawn(std::function<void()> task) { workers().push(std::move(task)); }

void spawn_compute(std::function<void()> task) { compute_pool().push(std::move(task)); }

void spawn_blocking_raw(std::function<void()> job) { blocking_pool().push(std::move(job)); }

Stats stats() { return Stats{workers().threads(), blocking_pool().threads()}; }

}  // namespace fw::rt
