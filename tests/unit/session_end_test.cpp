// The session-end record and the save handshake, against a clock the test
// moves for `saved_within` and the real clock for the handshake's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "session_end/session_end.h"

namespace {

using namespace std::chrono_literals;
namespace se = kestrune::session_end;
namespace lq = kestrune::linux_quit;
using Steady = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The largest uint32 value. Cases start the ask counter here to check how numbers roll over to 0,
// and how highest_saved behaves across that wrap.
constexpr std::uint32_t MAX = 0xFFFF'FFFFu;
// How late a poll may notice a confirmation or a deadline on a busy machine:
// one polling interval and some scheduling slack.
constexpr auto LATE = 20ms + 150ms;  // one poll, and room for a loaded machine

// Nanoseconds read by the clock installed in SetUp. Only Advance steps move it, so saved_within
// sees exact jumps such as 9999 ms and then 1 ms, however long the real handshakes take. No case
// resets it, so it only grows across cases.
std::atomic<std::int64_t> fake_now_ns{1'000'000'000'000};

// What the page does with the number it is handed, after `at` from the start
// of the handshake (on a thread of its own).
struct Later {
  // ConfirmIt confirms the number the handshake handed out, ConfirmNumber confirms n instead, and
  // Forget calls forget_saved.
  enum Kind { ConfirmIt, ConfirmNumber, Forget } kind;
  ms at;
  std::uint32_t n = 0;
};

// One save_for_ending call. It names what the callback answers, the number it expects to be handed
// and how the call must end. AtOnce means under 150 ms, OnConfirm means within LATE of the last
// confirmation and before wait, and AtDeadline means between wait and wait plus LATE.
struct Handshake {
  enum Answer { Told, NotTold, Throws } answer;
  std::uint32_t expect_n;
  enum Ends { AtOnce, OnConfirm, AtDeadline } ends;
  std::vector<Later> later = {};
  ms wait = 2000ms;
};
struct Confirm { std::uint32_t n; };
struct Forget {};
struct Advance { ms by; };
struct Within { bool expect; };
// The expected snapshot fields. has_saved_at compares only whether saved_at holds a value, not
// which time it holds.
struct Record { std::uint32_t asked, highest; bool has_saved_at; };
// Resets the module to the given record before the case's later steps, for example to put asked
// just below the wrap.
struct Start { se::Endings record; };

using Step = std::variant<Start, Handshake, Confirm, Forget, Advance, Within, Record>;

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Runs one handshake on the calling thread. The callback records the number it was told and starts
// one page thread per Later, each sleeping until its offset from start. The threads capture locals
// by reference, which is why they are all joined before this function returns. The join happens
// after end is taken, so a late page action does not lengthen the measured wait.
void run_handshake(const Handshake& h) {
  std::vector<std::thread> page;
  std::atomic<std::int64_t> confirmed_at{0};  // steady ticks of the last confirmation
  std::uint32_t told_n = 0;
  const auto start = Steady::now();
  auto on_end = std::make_shared<const std::function<bool(std::uint32_t)>>([&](std::uint32_t n) {
    told_n = n;
    for (const Later& l : h.later) {
      page.emplace_back([&, l, n] {
        std::this_thread::sleep_until(start + l.at);
        if (l.kind == Later::Forget) {
          se::forget_saved();
          return;
        }
        se::saved(l.kind == Later::ConfirmIt ? n : l.n);
        confirmed_at = Steady::now().time_since_epoch().count();
      });
    }
    // The page threads are already started when the callback throws. The case using Throws expects
    // the call to end at once, like NotTold, and still use up the number.
    if (h.answer == Handshake::Throws) throw std::runtime_error("page gone");
    return h.answer == Handshake::Told;
  });

  lq::save_for_ending(on_end, h.wait);
  const auto end = Steady::now();
  for (auto& t : page) t.join();

  EXPECT_EQ(told_n, h.expect_n);
  switch (h.ends) {
    case Handshake::AtOnce:
      EXPECT_LT(end - start, 150ms) << "waited although it should not have";
      break;
    case Handshake::OnConfirm: {
      ASSERT_NE(confirmed_at.load(), 0);
      // Rebuilds a time point from the stored tick count so it can be compared with end. Both
      // sides count from steady_clock's epoch.
      const Steady::time_point confirm{Steady::duration{confirmed_at.load()}};
      EXPECT_LT(end - confirm, LATE) << "confirmation noticed late";
      EXPECT_LT(end - start, h.wait);
      break;
    }
    case Handshake::AtDeadline:
      EXPECT_GE(end - start, h.wait);
      EXPECT_LT(end - start, h.wait + LATE);
      break;
  }
}

// The if constexpr chain picks a branch by the alternative's type at compile time. A Step
// alternative without a branch here would compile and do nothing.
void run_step(const Step& step) {
  std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Start>) {
          se::reset_for_tests(s.record);
        } else if constexpr (std::is_same_v<T, Handshake>) {
          run_handshake(s);
        } else if constexpr (std::is_same_v<T, Confirm>) {
          se::saved(s.n);
        } else if constexpr (std::is_same_v<T, Forget>) {
          se::forget_saved();
        } else if constexpr (std::is_same_v<T, Advance>) {
          fake_now_ns += std::chrono::nanoseconds(s.by).count();
        } else if constexpr (std::is_same_v<T, Within>) {
          // The window is fixed at 10 s. In the confirming case, 9999 ms after saved_at is still
          // inside, and one more millisecond puts it outside.
          EXPECT_EQ(se::saved_within(10s), s.expect);
        } else if constexpr (std::is_same_v<T, Record>) {
          const se::Endings r = se::snapshot();
          EXPECT_EQ(r.asked, s.asked);
          EXPECT_EQ(r.highest_saved, s.highest);
          EXPECT_EQ(r.saved_at.has_value(), s.has_saved_at);
        }
      },
      step);
}

class SessionEnd : public ::testing::Test {
 protected:
  // The fake clock stays in place for the whole fixture. TearDown restores the real clock before
  // resetting, so later tests do not read fake_now_ns.
  void SetUp() override {
    se::reset_for_tests();
    se::set_clock_for_tests([] { return se::Clock::time_point(std::chrono::nanoseconds(fake_now_ns.load())); });
  }
  void TearDown() override {
    se::set_clock_for_tests(nullptr);
    se::reset_for_tests();
  }
};

TEST_F(SessionEnd, HandshakesAndConfirmations) {
  using H = Handshake;
  const std::vector<Case> cases = {
      {"first handshake hands out 1; a page not told is not waited for",
       {H{H::NotTold, 1, H::AtOnce}, Record{1, 0, false}}},
      {"a thrown callback counts as not told and still uses a number",
       {H{H::Throws, 1, H::AtOnce}, H{H::NotTold, 2, H::AtOnce}, Record{2, 0, false}}},
      {"confirming the latest number ends the wait and opens a 10 s window",
       {H{H::Told, 1, H::OnConfirm, {{Later::ConfirmIt, 60ms}}}, Record{1, 1, true}, Within{true},
        Advance{9999ms}, Within{true}, Advance{1ms}, Within{false}}},
      {"a wait nobody answers runs to its deadline",
       {H{H::Told, 1, H::AtDeadline, {}, 150ms}, Record{1, 0, false}}},
      {"an older number raises highest_saved but neither ends the wait nor sets saved_at",
       {Start{{std::nullopt, 5, 2}}, H{H::Told, 6, H::AtDeadline, {{Later::ConfirmNumber, 30ms, 4}}, 150ms},
        Record{6, 4, false}, Confirm{3}, Record{6, 4, false}}},
      {"a number beyond the latest ends this wait and the next one at once",
       {Start{{std::nullopt, 5, 0}}, H{H::Told, 6, H::OnConfirm, {{Later::ConfirmNumber, 30ms, 7}}},
        Record{6, 7, false}, H{H::Told, 7, H::AtOnce}, Record{7, 7, false},
        H{H::Told, 8, H::AtDeadline, {}, 100ms}}},
      {"confirming 0 before the first handshake sets saved_at",
       {Confirm{0}, Record{0, 0, true}, Within{true}}},
      {"confirming 0 after a handshake changes nothing",
       {H{H::NotTold, 1, H::AtOnce}, Confirm{0}, Record{1, 0, false}, Within{false}}},
      {"the counter wraps to 0, and a wait for 0 ends at once",
       {Start{{std::nullopt, MAX, 0}}, H{H::Told, 0, H::AtOnce}, Record{0, 0, false},
        H{H::NotTold, 1, H::AtOnce}}},
      {"highest_saved never falls, even across the wrap",
       {Start{{std::nullopt, MAX - 1, MAX - 1}}, H{H::Told, MAX, H::OnConfirm, {{Later::ConfirmIt, 30ms}}},
        Record{MAX, MAX, true}, H{H::Told, 0, H::AtOnce}, Record{0, MAX, false}}},
      {"a new handshake empties saved_at at once",
       {H{H::Told, 1, H::OnConfirm, {{Later::ConfirmIt, 30ms}}}, Within{true}, H{H::NotTold, 2, H::AtOnce},
        Within{false}, Record{2, 1, false}, Confirm{2}, Within{true}}},
      {"forget_saved empties saved_at only, and does not end or extend a wait",
       {H{H::Told, 1, H::OnConfirm, {{Later::Forget, 30ms}, {Later::ConfirmIt, 90ms}}}, Record{1, 1, true},
        Forget{}, Record{1, 1, false}, Within{false}}},
  };

  // Each case starts from reset_for_tests, so asked and highest_saved do not carry over between
  // cases. SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    se::reset_for_tests();
    for (const Step& s : c.steps) run_step(s);
  }
}

// A logout and a shutdown handshake at once: the page's confirmation of the
// later number ends both waits.
TEST_F(SessionEnd, LaterConfirmationEndsOverlappingWaits) {
  // The callback sets the promise for its number. This lets the test start the second wait only
  // after the first has been handed 1, so the two calls get 1 and 2 in that order.
  std::promise<void> first_told, second_told;
  std::atomic<int> calls{0};
  auto on_end = std::make_shared<const std::function<bool(std::uint32_t)>>([&](std::uint32_t n) {
    (n == 1 ? first_told : second_told).set_value();
    ++calls;
    return true;
  });

  // Zero means that thread's wait has not returned yet. Each entry is set right after
  // save_for_ending returns.
  std::atomic<std::int64_t> ended_ns[2] = {0, 0};
  std::thread a([&] {
    lq::save_for_ending(on_end, 3000ms);
    ended_ns[0] = Steady::now().time_since_epoch().count();
  });
  first_told.get_future().wait();
  std::thread b([&] {
    lq::save_for_ending(on_end, 3000ms);
    ended_ns[1] = Steady::now().time_since_epoch().count();
  });
  second_told.get_future().wait();

  // Gives the first wait time to end early on its own. It must still be waiting, since nothing has
  // been confirmed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended_ns[0].load(), 0) << "first wait ended before any confirmation";
  const auto confirmed = Steady::now().time_since_epoch();
  // Confirming 2, the later number, is expected to end both waits, including the one that was told
  // 1.
  se::saved(2);
  a.join();
  b.join();

  EXPECT_EQ(calls.load(), 2);
  // Both waits must return within LATE of the confirmation, far inside their 3000 ms deadline.
  for (auto& ended : ended_ns) EXPECT_LT(Steady::duration{ended.load()} - confirmed, LATE);
  const se::Endings r = se::snapshot();
  EXPECT_EQ(r.asked, 2u);
  EXPECT_EQ(r.highest_saved, 2u);
  EXPECT_TRUE(r.saved_at.has_value());
}

}  // namespace
