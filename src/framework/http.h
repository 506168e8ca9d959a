// A small HTTP client over libcurl, loaded with the first request. Two ways
// to run an exchange share what is declared here (requests, options, the
// answer's head and the result, and sessions):
// - `fetch` (http_fetch.h): one exchange, waited for on the calling thread;
// - `Driver` (http_driver.h): any number of exchanges on one thread of its
//   own, none of which holds a thread while it waits.
//
// Nothing is sent that the caller did not ask for: no user agent and no
// accept-encoding unless given, so bodies arrive as the server sends them.
// Proxies named in the environment (http_proxy, https_proxy, no_proxy) are
// used. The server is verified against the system's roots, plus the roots of
// an extra CA file when one is named. Only HTTP/1.1 is spoken.
#pragma once

#include <cstdint>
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

// Whether libcurl could be set up for this process (done once, on first use).
bool available();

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
