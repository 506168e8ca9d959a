// A small HTTP client over libcurl: one blocking GET (or other method) per
// call, with the connection settings given per call. Meant for the blocking
// pool or a task of the async runtime; never for the main thread.
//
// Nothing is sent that the caller did not ask for: no user agent and no
// accept-encoding unless given, so bodies arrive as the server sends them.
// Proxies named in the environment (http_proxy, https_proxy, no_proxy) are
// used. The server is verified against the system's roots, plus the roots of
// an extra CA file when one is named.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Session;

struct Options {
  // Longest wait to open a connection (TCP and TLS); 0: libcurl's default.
  long connect_timeout_s = 0;
  // Longest wait for the answer to begin and for each further piece of it,
  // counted afresh after every piece (a low-speed limit of 1 byte per
  // second would end a slow trickle too); 0: none.
  long read_timeout_s = 0;
  // Longest time for the whole exchange; 0: none.
  long total_timeout_ms = 0;
  // Redirects followed, only to http and https; 0: none.
  long max_redirects = 0;
  // Roots trusted besides the system's (PEM file); empty: the system's only.
  std::string extra_ca_file;
  // Largest body taken. A longer announced length stops before the body is
  // read; a body growing past it stops at the piece that crosses it.
  std::optional<std::uint64_t> max_body;
  // Sent only when set.
  std::optional<std::string> user_agent;
  // State shared with the other requests of the same session (see
  // Session); none: this request sets up its own and drops it after.
  std::shared_ptr<Session> session;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in order
  std::string body;
};

// A GET of `url` with the headers given.
inline Request get(std::string url, Headers headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The head of the final answer (after redirects).
struct Head {
  long status = 0;
  Headers headers;  // names as sent, in order
  std::optional<std::uint64_t> content_length;
  const std::string* header(std::string_view name) const;  // first match, any case
};

enum class Outcome {
  Complete,  // the whole body arrived
  Stopped,   // a callback of the caller asked to stop
  TooLarge,  // the body would pass `max_body`
  Failed,    // no answer, or the body broke off (see `error`)
};

struct Result {
  Outcome outcome = Outcome::Failed;
  std::optional<Head> head;  // present once an answer's head arrived
  std::string body;          // the body, unless `on_data` took it
  std::string error;         // for Failed: a short text without the address
};

struct Callbacks {
  // Called once the final head has arrived, before any of its body. False
  // stops the exchange (outcome Stopped) and nothing of the body is read.
  std::function<bool(const Head&)> on_head;
  // Takes the body piece by piece instead of `Result::body`. False stops.
  // The time it takes is not counted as the server's silence.
  std::function<bool(const char* data, std::size_t size)> on_data;
  // Asked about once a second while the exchange runs, also while the
  // server sends nothing. False stops the exchange (outcome Stopped) and
  // closes its connection.
  std::function<bool()> go_on;
};

// Sends one request and waits for its end. Never throws for network errors;
// they come back as Outcome::Failed.
Result fetch(const Request& request, const Options& options, const Callbacks& callbacks = {});

// Whether libcurl could be set up for this process (done once, on first use).
bool available();

// ---------------------------------------------------------------------------
// Many exchanges on one thread

// What a driven exchange does with a piece of its body.
enum class Flow {
  Take,   // taken
  Later,  // not taken: offered again, the same bytes first, after `resume`
  Stop,   // stop the exchange (outcome Stopped)
};

// What a driven exchange tells its owner. Every hook runs on the driver's
// thread and must not wait: that thread drives every other exchange too.
struct Hooks {
  // As Callbacks::on_head.
  std::function<bool(const Head&)> on_head;
  // Takes the body piece by piece instead of `Result::body`. While a piece
  // is not taken the exchange reads nothing more from its server, and the
  // server's silence is not counted.
  std::function<Flow(const char* data, std::size_t size)> on_data;
  // Asked about once a second while the exchange runs (waiting for its
  // server or paused); false stops it.
  std::function<bool()> go_on;
  // Called exactly once with the outcome, also for an exchange that was
  // cancelled (Stopped) or could not start (Failed).
  std::function<void(Result)> on_done;
};

class Driver;

// A handle on one driven exchange; any thread may use it.
class Transfer {
 public:
  Transfer() = default;
  // After a piece was answered with Flow::Later: offer it again.
  void resume() const;
  // Ends the exchange: one still waiting for a connection is removed, one
  // under way is closed. Its on_done still runs (Stopped) unless it had run.
  void cancel() const;

  struct State;

 private:
  friend class Driver;
  explicit Transfer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Drives any number of exchanges on one thread of its own, so that no
// exchange holds a thread while it waits for its server or for whoever takes
// its body. At most `max_connections` run at once, each on a connection of
// its own; the others wait in the order they were started, and their wait
// for a connection counts toward neither time-out. The thread starts with
// the first exchange and stays while the driver lives; a driver that goes
// cancels what it drives.
class Driver {
 public:
  Driver(const char* area, std::size_t max_connections);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts `request` with `options` (the total time-out is not used).
  // The hooks are kept until on_done has run.
  Transfer start(Request request, Options options, Hooks hooks);
  // Runs `job` on the driver's thread, in the order posted.
  void post(std::function<void()> job);

  std::size_t max_connections() const;
  std::size_t running() const;  // exchanges under way
  std::size_t waiting() const;  // exchanges waiting for a connection

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the requests of one client share, so that a burst of requests does
// not set everything up anew for each: connections kept open for reuse, TLS
// sessions to resume, DNS answers, and the request handles themselves (each
// keeps its TLS set-up, such as the loaded roots, for its next request).
// Handles are made as requests need them and at most `keep_idle` of them are
// kept between requests, so a burst's handles do not outlive it. Safe to use
// from any number of threads.
class Session {
 public:
  explicit Session(std::size_t keep_idle = 2);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Request handles made so far, and kept idle now (for tests and
  // diagnostics).
  std::size_t handles() const;
  std::size_t idle_handles() const;

  struct Impl;

 private:
  friend struct SessionAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fw::http
