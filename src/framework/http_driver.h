// Many exchanges on one thread: a driver runs any number of HTTP exchanges
// on one thread of its own (libcurl's multi interface), so that no exchange
// holds a thread while it waits for its server or for whoever takes its
// body. At most `max_connections` run at once, each on a connection of its
// own; the others wait in the order they were started, and their wait for
// a connection counts toward neither time-out.
//
// The rules an owner can count on:
// - Every hook runs on the driver's thread, one at a time, and must not wait:
//   that thread drives every other exchange too.
// - No hook runs inside `start()`, not even when the exchange cannot start.
//   An exchange that cannot start because the driver's thread cannot (the
//   system refuses a thread, or libcurl cannot be set up) reports Failed
//   through `on_done` on the main thread (the default main context) after
//   `start()` has returned; the next `start()` tries the thread again.
// - `on_done` runs exactly once. After it no hook of the exchange runs, and
//   the hooks, with everything they hold, are released.
// - `cancel()` and `resume()` may be called from any thread, hooks included,
//   and return at once; the driver's thread carries them out in the order
//   asked. Until it gets to a cancel, hooks may still run; then `on_done`
//   runs (Stopped) unless it had run.
// - `resume()` when no piece is held back does nothing: a resume is never
//   kept for a later pause.
// - An exception thrown by a hook ends that exchange alone: `on_done` gets
//   Failed, and one line goes to standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "framework/http.h"

namespace fw::http {

// What a driven exchange does with a piece of its body.
enum class Flow {
  Take,   // taken
  Later,  // not taken: offered again, the same bytes first, after `resume`
  Stop,   // stop the exchange (outcome Stopped)
};

class Driver;

// A handle on one driven exchange; any thread may use it.
class Transfer {
 public:
  Transfer() = default;
  // After a piece was answered with Flow::Later: offer it again.
  void resume() const;
  // Ends the exchange: one still waiting for a connection is removed, one
  // under way is closed.
  void cancel() const;

  struct State;

 private:
  friend class Driver;
  explicit Transfer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// What a driven exchange tells its owner.
struct Hooks {
  // Called once the final head has arrived, before any of its body. False
  // stops the exchange (outcome Stopped) and nothing of the body is read.
  std::function<bool(const Head&)> on_head;
  // Takes the body piece by piece instead of `Result::body`. `self` is the
  // exchange's own handle, there before the owner has the one `start()`
  // returns: keep it to resume after answering Flow::Later. While a piece
  // is not taken the exchange reads nothing more from its server, and the
  // server's silence is not counted.
  std::function<Flow(const Transfer& self, const char* data, std::size_t size)> on_data;
  // Asked about once a second while the exchange runs (waiting for its
  // server or paused); false stops it.
  std::function<bool()> go_on;
  // Called exactly once with the outcome, also for an exchange that was
  // cancelled (Stopped) or could not start (Failed).
  std::function<void(Result)> on_done;
};

// The thread starts with the first exchange (or the first job posted) and
// stays while the driver lives; a driver that goes cancels what it drives.
class Driver {
 public:
  Driver(const char* area, std::size_t max_connections);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts `request` with `options` (the total time-out is not used).
  Transfer start(Request request, Options options, Hooks hooks);
  // Runs `job` on the driver's thread, in the order posted; dropped when
  // the thread cannot start.
  void post(std::function<void()> job);

  std::size_t max_connections() const;
  std::size_t running() const;  // exchanges under way
  std::size_t waiting() const;  // exchanges waiting for a connection

  struct Impl;

 private:
  static Transfer handle_of(std::shared_ptr<Transfer::State> s);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fw::http
