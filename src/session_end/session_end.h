// The process-wide record of session-end numbers handed to the page and the
// page's confirmations, and the bounded save handshake built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrune::session_end {

using Clock = std::chrono::steady_clock;

struct Endings {
  std::optional<Clock::time_point> saved_at;  // when the latest number was confirmed
  std::uint32_t asked = 0;                    // latest number handed to the page
  std::uint32_t highest_saved = 0;            // highest number ever confirmed
};

// A page that confirmed a session end less than this long ago has nothing
// left to save: a shutdown does not ask it again and a SIGTERM ends at once.
inline constexpr std::chrono::seconds kRecentlySaved{10};

// The page confirmed number `n`.
void saved(std::uint32_t n);
// True when the page confirmed the latest number less than `d` ago.
bool saved_within(Clock::duration d);
// Forgets the confirmation time (the session runs on).
void forget_saved();

// For tests: the record as it stands; putting it into a given state (the
// start state by default); a clock that can be moved, read in place of the
// monotonic clock by `saved` and `saved_within` (an empty function restores
// the real clock). The handshake's wait always runs on the real clock.
Endings snapshot();
void reset_for_tests(const Endings& to = {});
void set_clock_for_tests(std::function<Clock::time_point()> now);

}  // namespace kestrune::session_end

namespace kestrune::linux_quit {

// The page callback: tells the page session-end number n; true when the page
// was told. Shared by the shutdown and logout watchers, called on their threads.
using OnEnd = std::shared_ptr<const std::function<bool(std::uint32_t)>>;

// Hands the page a new number and waits, polling every 20 ms, until the page
// confirmed it (or a later one) or `wait` has run out.
void save_for_ending(const OnEnd& on_end, std::chrono::milliseconds wait);

}  // namespace kestrune::linux_quit
