#include "session_end/session_end.h"

#include <thread>

namespace kestrune::session_end {

// The one record of the process. Constant-initialised so that it can be used
// before any other start-up code has run, and never destroyed (std::mutex and
// the record are trivially destructible). std::mutex does not poison: a holder
// that unwound through an exception leaves the record as it was last written.
struct EndingsLock {
  std::mutex lock;
  Endings record;
  // Replaces the monotonic clock for saved_at/saved_within in tests; null in
  // the program. A raw pointer keeps the holder constant-initialised.
  const std::function<Clock::time_point()>* clock_override = nullptr;
};

constinit EndingsLock ENDINGS;

namespace {

// Called with ENDINGS.lock held.
Clock::time_point now_locked() {
  return ENDINGS.clock_override ? (*ENDINGS.clock_override)() : Clock::now();
}

}  // namespace

void saved(std::uint32_t n) {
  std::lock_guard guard(ENDINGS.lock);
  Endings& r = ENDINGS.record;
  if (n > r.highest_saved) r.highest_saved = n;
  if (n == r.asked) r.saved_at = now_locked();
}

bool saved_within(Clock::duration d) {
  std::lock_guard guard(ENDINGS.lock);
  const Endings& r = ENDINGS.record;
  if (!r.saved_at) return false;
  return now_locked() - *r.saved_at < d;
}

void forget_saved() {
  std::lock_guard guard(ENDINGS.lock);
  ENDINGS.record.saved_at.reset();
}

Endings snapshot() {
  std::lock_guard guard(ENDINGS.lock);
  return ENDINGS.record;
}

void reset_for_tests(const Endings& to) {
  std::lock_guard guard(ENDINGS.lock);
  ENDINGS.record = to;
}

void set_clock_for_tests(std::function<Clock::time_point()> now) {
  std::lock_guard guard(ENDINGS.lock);
  delete ENDINGS.clock_override;
  ENDINGS.clock_override = now ? new std::function<Clock::time_point()>(std::move(now)) : nullptr;
}

}  // namespace kestrune::session_end

namespace kestrune::linux_quit {

void save_for_ending(const OnEnd& on_end, std::chrono::milliseconds wait) {
  using namespace std::chrono_literals;
  using session_end::ENDINGS;

  std::uint32_t n;
  {
    std::lock_guard guard(ENDINGS.lock);
    session_end::Endings& r = ENDINGS.record;
    r.asked = static_cast<std::uint32_t>(r.asked + 1u);  // 4,294,967,295 is followed by 0
    r.saved_at.reset();
    n = r.asked;
  }

  // The page is told without the record's lock: the callback goes through the
  // event loop and the other watcher may be telling the page at the same time.
  bool told = false;
  try {
    told = on_end && *on_end && (*on_end)(n);
  } catch (...) {
    told = false;  // a page that could not be told is not waited for
  }
  if (!told) return;

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::uint32_t highest;
    {
      std::lock_guard guard(ENDINGS.lock);
      highest = ENDINGS.record.highest_saved;
    }
    // A confirmation of this number or a later one (the other watcher's
    // handshake) ends the wait.
    if (highest >= n) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace kestrune::linux_quit
