// The async runtime: detached tasks, blocking work, and no starvation when
// every task waits on blocking work at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "framework/runtime.h"

using namespace std::chrono_literals;

TEST(Runtime, BlockingGivesTheResultOrNothingWhenTheJobThrows) {
  EXPECT_EQ(fw::rt::blocking([] { return 42; }), 42);
  EXPECT_EQ(fw::rt::blocking([]() -> int { throw std::runtime_error("boom"); }), std::nullopt);
  EXPECT_THROW(fw::rt::block_on([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(fw::rt::block_on([] { return std::string("done"); }), "done");
}

TEST(Runtime, ManyTasksWaitingOnEachOtherAllFinish) {
  // Every task holds its thread until all of them have started: only a pool
  // that grows gets there.
  constexpr int kTasks = 64;
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    fw::rt::spawn([&] {
      all_started.count_down();
      fw::rt::blocking([&] { all_started.wait(); });
      ++finished;
    });
  }
  for (int i = 0; i < 500 && finished < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(Runtime, AThrowingTaskDoesNotStopTheOthers) {
  std::atomic<bool> ran{false};
  fw::rt::spawn([] { throw std::runtime_error("a task failed on purpose"); });
  fw::rt::spawn([&] { ran = true; });
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

TEST(Runtime, ComputeWorkQueuesOnAtMostOneThreadPerProcessor) {
  constexpr int kTasks = 200;
  std::atomic<int> running{0}, most{0}, finished{0};
  for (int i = 0; i < kTasks; ++i) {
    fw::rt::spawn_compute([&] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++finished;
    });
  }
  for (int i = 0; i < 1000 && finished < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_LE(most.load(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}
