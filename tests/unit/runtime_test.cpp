// The async runtime: detached tasks, blocking work, and no starvation when
// every task waits on blocking work at once.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <filesystem>
#include <future>
#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/runtime.h"
#include "support/process_figures.h"
#include "support/subprocess.h"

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

namespace {

// How a task waits: on its own thread, through blocking(), through block_on(),
// or as a blocking-pool job.
enum class Wait { Plain, Blocking, BlockOn, BlockingPoolJob };

struct WaitCase {
  const char* name;
  Wait how;
  int waiting;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class RuntimeWaits : public ::testing::TestWithParam<WaitCase> {};

void start_waiter(Wait how, std::shared_future<void> gate, std::atomic<int>& started, std::atomic<int>& done) {
  auto body = [gate, &started, &done, how] {
    ++started;
    switch (how) {
      case Wait::Plain:
      case Wait::BlockingPoolJob:
        gate.wait();
        break;
      case Wait::Blocking:
        fw::rt::blocking([gate] { gate.wait(); });
        break;
      case Wait::BlockOn:
        fw::rt::block_on([gate] { gate.wait(); });
        break;
    }
    ++done;
  };
  if (how == Wait::BlockingPoolJob) {
    fw::rt::spawn_blocking_raw(body);
  } else {
    fw::rt::spawn(body);
  }
}

TEST_P(RuntimeWaits, ATaskStartedBehindWaitingTasksRunsAtOnce) {
  const auto& c = GetParam();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < c.waiting; ++i) start_waiter(c.how, gate, started, done);
  ASSERT_TRUE(testsupport::eventually([&] { return started.load() == c.waiting; }, std::chrono::seconds(60)));

  // A new task and a new blocking job both run while every earlier one waits.
  std::atomic<bool> task_ran{false}, job_ran{false};
  fw::rt::spawn([&] { task_ran = true; });
  fw::rt::spawn_blocking_raw([&] { job_ran = true; });
  EXPECT_TRUE(testsupport::eventually([&] { return task_ran && job_ran; }, std::chrono::seconds(30)));
  EXPECT_EQ(done.load(), 0);

  open.set_value();
  EXPECT_TRUE(testsupport::eventually([&] { return done.load() == c.waiting; }, std::chrono::seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(Table, RuntimeWaits,
                         ::testing::Values(WaitCase{"ThreeHundredPlainWaits", Wait::Plain, 300},
                                           WaitCase{"ThreeHundredBlockingWaits", Wait::Blocking, 300},
                                           WaitCase{"ThreeHundredBlockOnWaits", Wait::BlockOn, 300},
                                           WaitCase{"SixHundredBlockingPoolJobs", Wait::BlockingPoolJob, 600}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Runtime, ABlockingWaitInATaskTakesNoSecondThread) {
  constexpr int kTasks = 100;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> inside{0}, done{0};
  std::atomic<bool> same_thread{true};
  int before = testsupport::thread_count();
  for (int i = 0; i < kTasks; ++i) {
    fw::rt::spawn([&, gate] {
      auto me = std::this_thread::get_id();
      fw::rt::blocking([&, gate, me] {
        if (std::this_thread::get_id() != me) same_thread = false;
        ++inside;
        gate.wait();
      });
      ++done;
    });
  }
  ASSERT_TRUE(testsupport::eventually([&] { return inside.load() == kTasks; }, std::chrono::seconds(30)));
  EXPECT_TRUE(same_thread.load());
  // One thread per waiting task at most, not two.
  EXPECT_LE(testsupport::thread_count() - before, kTasks);
  open.set_value();
  EXPECT_TRUE(testsupport::eventually([&] { return done.load() == kTasks; }, std::chrono::seconds(30)));
}

TEST(Runtime, AJobWhoseThreadCannotStartWaitsForAFreeThreadNeverInline) {
  // Occupy every thread the task pool has, plus two new ones.
  std::promise<void> open_first, open_rest;
  std::shared_future<void> first = open_first.get_future().share(), rest = open_rest.get_future().share();
  std::atomic<int> started{0};
  int holders = static_cast<int>(fw::rt::stats().workers) + 2;
  for (int i = 0; i < holders; ++i) {
    fw::rt::spawn([&, first, rest, i] {
      ++started;
      (i == 0 ? first : rest).wait();
    });
  }
  ASSERT_TRUE(testsupport::eventually([&] { return started.load() == holders; }, std::chrono::seconds(30)));

  fw::rt::testing::fail_thread_starts(1000);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran{false}, ran_here{false};
  fw::rt::spawn([&] {
    ran_here = std::this_thread::get_id() == caller;
    ran = true;
  });
  EXPECT_FALSE(ran.load());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ran.load());
  EXPECT_GE(fw::rt::stats().queued, 1u);

  // The first holder's thread comes free and takes the queued job.
  open_first.set_value();
  EXPECT_TRUE(testsupport::eventually([&] { return ran.load(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(ran_here.load());

  // Still no thread can start, but a later job finds the freed thread.
  std::atomic<bool> later{false};
  fw::rt::spawn([&] { later = true; });
  EXPECT_TRUE(testsupport::eventually([&] { return later.load(); }, std::chrono::seconds(30)));
  fw::rt::testing::fail_thread_starts(0);
  open_rest.set_value();
}

TEST(Runtime, JobsLeftQueuedByAFailedStartRunWhenALaterStartSucceeds) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  int holders = static_cast<int>(fw::rt::stats().workers) + 1;
  for (int i = 0; i < holders; ++i) {
    fw::rt::spawn([&, gate] {
      ++started;
      gate.wait();
    });
  }
  ASSERT_TRUE(testsupport::eventually([&] { return started.load() == holders; }, std::chrono::seconds(30)));
  fw::rt::testing::fail_thread_starts(1);
  std::atomic<int> ran{0};
  fw::rt::spawn([&] { ++ran; });
  fw::rt::spawn([&] { ++ran; });  // this start succeeds and also covers the first job
  EXPECT_TRUE(testsupport::eventually([&] { return ran.load() == 2; }, std::chrono::seconds(30)));
  open.set_value();
}

}  // namespace

TEST(Runtime, ACappedPoolRunsAtMostItsThreadsTheRestInOrder) {
  for (std::size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    fw::rt::Pool pool("test pool", threads, std::chrono::seconds(30));
    constexpr int kJobs = 30;
    std::mutex mu;
    std::vector<int> started;
    std::atomic<int> running{0}, most{0}, finished{0};
    for (int i = 0; i < kJobs; ++i)
      pool.post([&, i] {
        {
          std::lock_guard l(mu);
          started.push_back(i);
        }
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
        ++finished;
      });
    EXPECT_LE(pool.threads(), threads);
    for (int i = 0; i < 1000 && finished < kJobs; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), kJobs);
    EXPECT_EQ(most.load(), static_cast<int>(threads));
    // In order (with several threads, jobs taken together may note their
    // start in either order, so only one thread shows it).
    std::lock_guard l(mu);
    if (threads == 1) {
      for (int i = 0; i < kJobs; ++i) EXPECT_EQ(started[i], i);
    }
  }
}

// The thread a burst ends on may be one that other work waits for (the
// network thread): the trim goes to the blocking pool, once.
TEST(Runtime, TheEndOfABurstTrimsOnceOnAnotherThread) {
  const std::size_t before = fw::rt::testing::trims();
  bool trimmed = false;
  std::thread::id ended_on, trimmed_on;
  // The ending thread stays alive until the trim is seen, so that no other
  // thread can have taken its id meanwhile.
  std::thread([&] {
    ended_on = std::this_thread::get_id();
    {
      fw::rt::Busy first, second;
    }
    trimmed = testsupport::eventually([&] { return fw::rt::testing::trims() > before; }, std::chrono::seconds(10));
    trimmed_on = fw::rt::testing::last_trim_thread();
  }).join();
  ASSERT_TRUE(trimmed);
  EXPECT_NE(trimmed_on, ended_on);
  EXPECT_EQ(fw::rt::testing::trims(), before + 1);
}
