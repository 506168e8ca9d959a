/*
 * Runs HTTP exchanges through a libcurl that is loaded at run time with dlopen, either one at a
 * time on the calling thread (`fetch`) or many at once on a driver thread built on a libcurl multi
 * handle. Both paths share `configure`, which sets a handle's options and points its header and
 * body callbacks at an `Exchange`, and `conclude`, which turns that exchange's flags and libcurl's
 * code into a `Result`. `on_header` gathers head lines into `pending` and copies it into the
 * result only at the blank line that ends a final answer. Sessions pool easy handles and share
 * DNS, TLS sessions and connections, with one lock per kind of shared data. The driver's thread
 * runs jobs posted under a mutex, starts waiting exchanges up to its cap, lets libcurl work, ends
 * finished exchanges, and sweeps once a second for stops and read time-outs.
 */
#include "framework/http.h"

#include <dlfcn.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace fw::http {
namespace {

// Compares byte by byte, ignoring ASCII case; different lengths never match, so "content-length"
// matches "Content-Length" but not "Content-Length ".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and tabs at the front, and also CR and LF at the back, where libcurl's header
// lines keep their line ending: "  Foo: 1\r\n" becomes "Foo: 1".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts only a whole string of decimal digits that fits in 64 bits: "42" gives 42; "", "-1",
// "+1", " 42" and any overflowing number give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checking that parsing reached the end rejects trailing text, so "12abc" gives none rather than
  // 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// libcurl, and the TLS libraries it brings with it, are loaded with the
// first request instead of being linked in: linked, they cost every start
// about 12 ms in the loader and in their constructors, and some 4 MiB of
// memory, before anything asks for a request (a copy that never looks for
// updates may never make one). Its OpenSSL functions are looked up through
// it, so they are the very ones it uses.
struct Library {
  // Each pointer has the exact type of the function it is found for, so calls through it are
  // checked like direct calls.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  // The two OpenSSL functions used only by `add_extra_roots`.
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_cert_store = nullptr;
  decltype(&::X509_STORE_load_file) store_load_file = nullptr;
  // True only when every lookup succeeded and global init returned CURLE_OK; `fetch`, the session
  // and the driver's thread start check it before calling through these pointers.
  bool ready = false;
};

constexpr const char* kLibraryFile = "libcurl.so.4";

// On any failure the returned Library has `ready` false; a handle that was opened stays open.
Library load_library() {
  Library lib;
  // Never closed: the process keeps it, as it would a linked library.
  void* handle = dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return lib;
  bool all = true;
  // Casts dlsym's result to the type of the field it fills; one miss clears `all`, but the
  // remaining lookups still run.
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    all = all && fn != nullptr;
  };
  find(lib.global_init, "curl_global_init");
  find(lib.easy_init, "curl_easy_init");
  find(lib.easy_setopt, "curl_easy_setopt");
  find(lib.easy_perform, "curl_easy_perform");
  find(lib.easy_getinfo, "curl_easy_getinfo");
  find(lib.easy_reset, "curl_easy_reset");
  find(lib.easy_cleanup, "curl_easy_cleanup");
  find(lib.easy_strerror, "curl_easy_strerror");
  find(lib.slist_append, "curl_slist_append");
  find(lib.slist_free_all, "curl_slist_free_all");
  find(lib.share_init, "curl_share_init");
  find(lib.share_setopt, "curl_share_setopt");
  find(lib.share_cleanup, "curl_share_cleanup");
  find(lib.easy_pause, "curl_easy_pause");
  find(lib.multi_init, "curl_multi_init");
  find(lib.multi_setopt, "curl_multi_setopt");
  find(lib.multi_add, "curl_multi_add_handle");
  find(lib.multi_remove, "curl_multi_remove_handle");
  find(lib.multi_perform, "curl_multi_perform");
  find(lib.multi_poll, "curl_multi_poll");
  find(lib.multi_wakeup, "curl_multi_wakeup");
  find(lib.multi_info_read, "curl_multi_info_read");
  find(lib.multi_cleanup, "curl_multi_cleanup");
  find(lib.ssl_ctx_cert_store, "SSL_CTX_get_cert_store");
  find(lib.store_load_file, "X509_STORE_load_file");
  // Short-circuit: global init runs only when every symbol was found, and only once, because
  // `lib()` keeps this result.
  lib.ready = all && lib.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return lib;
}

// The library, loaded and set up on first use; check `ready` first.
const Library& lib() {
  // A function-local static is initialised once even when several threads make their first request
  // together.
  static const Library loaded = load_library();
  return loaded;
}

bool global_ok() { return lib().ready; }

// One exchange in progress.
struct Exchange {
  const Options* options = nullptr;
  const std::function<bool(const Head&)>* on_head = nullptr;
  // Takes the body; none: it goes into the result.
  std::function<Flow(const char*, std::size_t)> on_data;
  CURL* curl = nullptr;
  Result result;
  Head pending;  // the head being read; becomes the result's once final
  bool follows = false;
  bool stopped = false;
  bool too_large = false;
  bool paused = false;  // a piece was not taken
  std::uint64_t received = 0;
  // The read time-out: the clock starts once the request is on its way and
  // starts again with every piece that arrives.
  std::optional<std::chrono::steady_clock::time_point> last_piece;
  bool read_timed_out = false;

  // Whether the server has said nothing for longer than the read time-out;
  // starts the clock once the request is on its way.
  bool silent_too_long(std::chrono::steady_clock::time_point now) {
    if (options->read_timeout_s <= 0) return false;
    if (!last_piece) {
      curl_off_t sent_at = 0;
      // Pretransfer time stays 0 until the request is about to go out, so connecting is not
      // counted against the read time-out.
      if (lib().easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at > 0) last_piece = now;
      return false;
    }
    return now - *last_piece > std::chrono::seconds(options->read_timeout_s);
  }
};

// A head counts as a followed redirect only when following is on, its status is 301, 302, 303, 307
// or 308, and it has a Location header; a 302 without Location is the final answer.
bool is_followed_redirect(const Head& h, bool follows) {
  if (!follows) return false;
  switch (h.status) {
    case 301: case 302: case 303: case 307: case 308: return h.header("Location") != nullptr;
    default: return false;
  }
}

// libcurl calls this once per head line, including each status line and the blank line that ends
// each head. Returning anything but `len` makes libcurl abort the transfer.
std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  x->last_piece = std::chrono::steady_clock::now();
  std::string_view line(buf, len);
  // A status line starts a new head and drops any earlier provisional or redirect head. "HTTP/1.1
  // 200 OK" gives "200" and status 200; a code that is not all digits leaves status at 0.
  if (line.rfind("HTTP/", 0) == 0) {
    x->pending = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      if (auto v = parse_u64(code)) x->pending.status = static_cast<long>(*v);
    }
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    // End of one head: a provisional answer or a redirect that will be
    // followed is not the answer.
    if (x->pending.status < 200 || is_followed_redirect(x->pending, x->follows)) return len;
    x->result.head = x->pending;
    const Head& head = *x->result.head;
    // With max_body 1000 and Content-Length 5000, the exchange ends here before any body byte
    // arrives. `conclude` reports TooLarge because it checks `too_large` before libcurl's error.
    if (x->options->max_body && head.content_length && *head.content_length > *x->options->max_body) {
      x->too_large = true;
      return 0;
    }
    // `on_head` is a pointer to a function object that may be empty, so both the pointer and the
    // function are checked before the call.
    if (x->on_head && *x->on_head && !(*x->on_head)(head)) {
      x->stopped = true;
      return 0;
    }
    return len;
  }
  auto colon = t.find(':');
  // A line without a colon is neither recorded nor counted.
  if (colon == std::string_view::npos) return len;
  std::string name(trim(t.substr(0, colon)));
  std::string value(trim(t.substr(colon + 1)));
  // A malformed Content-Length leaves `content_length` empty rather than 0, so the early size
  // check does not fire on it. With repeated headers, the last one sets the length and every copy
  // is kept.
  if (iequals(name, "Content-Length")) x->pending.content_length = parse_u64(value);
  x->pending.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// Checks the running total before taking a piece: with max_body 10, 8 bytes received and a piece
// of 5, 13 exceeds 10, so the piece is dropped and the exchange ends as TooLarge.
std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  x->last_piece = std::chrono::steady_clock::now();
  if (x->options->max_body && x->received + len > *x->options->max_body) {
    x->too_large = true;
    return 0;
  }
  // With no taker, the body builds up in the result.
  if (!x->on_data) {
    x->received += len;
    x->result.body.append(buf, len);
    return len;
  }
  switch (x->on_data(buf, len)) {
    case Flow::Take:
      x->received += len;
      // A taker that waited for its own reader kept the server waiting, not
      // the other way round.
      x->last_piece = std::chrono::steady_clock::now();
      return len;
    case Flow::Later:
      // `paused` keeps the sweep from counting the hold as server silence, and lets `resume` know
      // there is something to continue.
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    case Flow::Stop:
      break;
  }
  // Returning 0 makes libcurl abort with a write error; `stopped` turns that into Stopped in
  // `conclude`.
  x->stopped = true;
  return 0;
}

// Only for `fetch`, whose exchange has no other way to look at the clock.
struct Watched {
  // libcurl's progress callback gets one pointer, so the exchange and the caller's go-on travel
  // together.
  Exchange* x;
  const std::function<bool()>* go_on;
};

// A nonzero return aborts `fetch`'s transfer. Go-on is checked first, so a stop wins over a
// time-out in the same call.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watched*>(ud);
  if (*w->go_on && !(*w->go_on)()) {
    w->x->stopped = true;
    return 1;
  }
  if (w->x->silent_too_long(std::chrono::steady_clock::now())) {
    w->x->read_timed_out = true;
    return 1;
  }
  return 0;
}

// Adds the PEM file's roots to the store of the SSL_CTX that libcurl prepares, on top of the roots
// already loaded. If the file cannot be loaded, the exchange fails with CURLE_SSL_CACERT_BADFILE.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* parm) {
  auto* file = static_cast<const std::string*>(parm);
  X509_STORE* store = lib().ssl_ctx_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || lib().store_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

// A linear scan that returns the first match and points into `headers`, so the pointer lives as
// long as the Head.
const std::string* Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool available() { return global_ok(); }

struct Session::Impl {
  // Stays null when the library is unavailable or share_init fails; handles then work without
  // sharing.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the kind libcurl passes, so DNS, TLS-session and
  // connection caches lock independently.
  std::mutex data_locks[CURL_LOCK_DATA_LAST];
  // Guards `idle` and `made`.
  mutable std::mutex mu;
  std::vector<CURL*> idle;
  const std::size_t keep_idle;
  // Counts every handle ever created and never goes down.
  std::size_t made = 0;

  explicit Impl(std::size_t keep) : keep_idle(keep) {
    if (!global_ok() || !(share = lib().share_init())) return;
    // The lock functions are set before any handle uses the share, since requests on several
    // threads may reach it at once.
    lib().share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    lib().share_setopt(share, CURLSHOPT_USERDATA, this);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Impl() {
    for (CURL* c : idle) lib().easy_cleanup(c);
    if (share) lib().share_cleanup(share);
  }

  // Shared and exclusive access are not told apart: every access takes the kind's mutex outright.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->data_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->data_locks[data].unlock(); }

  // A handle for one request: an idle one, or a new one.
  CURL* take() {
    // Takes the most recently returned handle. A new one is made outside the lock, so easy_init
    // does not hold up other threads.
    CURL* c = nullptr;
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        c = idle.back();
        idle.pop_back();
      }
    }
    if (!c) {
      c = lib().easy_init();
      if (!c) return nullptr;
      std::lock_guard l(mu);
      ++made;
    }
    // Set on every take, for new and reused handles alike, because `give_back`'s reset clears the
    // handle's options.
    if (share) lib().easy_setopt(c, CURLOPT_SHARE, share);
    return c;
  }

  // Back for the next request, with this request's settings cleared, or
  // dropped when enough are kept.
  void give_back(CURL* c) {
    // Resetting drops options that point into the finished request (its URL, header list and
    // callback data) but keeps the handle's caches.
    lib().easy_reset(c);
    {
      std::lock_guard l(mu);
      // With keep_idle 2 and three handles coming back, the first two are kept and the third is
      // cleaned up.
      if (idle.size() < keep_idle) {
        idle.push_back(c);
        return;
      }
    }
    lib().easy_cleanup(c);
  }
};

Session::Session(std::size_t keep_idle) : impl_(std::make_unique<Impl>(keep_idle)) {}
Session::~Session() = default;

// Includes handles that were later cleaned up.
std::size_t Session::handles() const {
  std::lock_guard l(impl_->mu);
  return impl_->made;
}

std::size_t Session::idle_handles() const {
  std::lock_guard l(impl_->mu);
  return impl_->idle.size();
}

namespace {

// Sets up `curl` for one exchange; the header list it returns is freed by
// the caller once the exchange has ended.
curl_slist* configure(CURL* curl, const Request& request, const Options& options, Exchange& x) {
  // libcurl is handed pointers to `x` and `options`; both must stay at their addresses until the
  // exchange has ended.
  x.options = &options;
  x.follows = options.max_redirects > 0;
  x.curl = curl;
  curl_slist* headers = nullptr;
  // Each header goes out as "Name: value", in the given order; the list must outlive the transfer.
  for (const auto& [k, v] : request.headers) headers = lib().slist_append(headers, (k + ": " + v).c_str());

  lib().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals, which it would otherwise use for name-lookup time-outs in a
  // threaded process.
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Refuses any other scheme, both in the URL and in redirect targets.
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps a proxy's CONNECT answer out of `on_header`, which would otherwise take it for a head.
  lib().easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.max_redirects > 0) {
    lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib().easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  }
  if (options.connect_timeout_s > 0) lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  if (!options.extra_ca_file.empty()) {
    lib().easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
    lib().easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }
  if (options.user_agent) lib().easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (headers) lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // HEAD asks for no body and GET is libcurl's default. Any other method is sent by name, with a
  // body when one is given; a POST always gets one, even if it is empty (size 0), while an empty
  // PUT gets none.
  if (request.method == "HEAD") {
    lib().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
      lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // The body is not copied, so `request.body` must live until the exchange ends.
      lib().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  return headers;
}

// The exchange's result, once libcurl has ended it with `rc`.
Result conclude(Exchange& x, CURLcode rc) {
  if (x.too_large) {
    x.result.outcome = Outcome::TooLarge;
  } else if (x.stopped) {
    x.result.outcome = Outcome::Stopped;
  } else if (x.read_timed_out) {
    x.result.outcome = Outcome::Failed;
    x.result.error = "the server sent nothing for too long";
  } else if (rc == CURLE_OK) {
    x.result.outcome = Outcome::Complete;
    // Falls back to the head read so far when no blank line copied one into the result.
    if (!x.result.head) x.result.head = x.pending;
  } else {
    x.result.outcome = Outcome::Failed;
    x.result.error = lib().easy_strerror(rc);
  }
  // Moves the result out, leaving the exchange's copy empty.
  return std::move(x.result);
}

}  // namespace

// A friend of Session, so it can reach the pool behind `impl_`.
struct SessionAccess {
  // A handle for one exchange, from the session when there is one.
  static CURL* take(const Options& options) {
    // Without a session, each exchange makes its own handle and cleans it up afterwards.
    return options.session ? options.session->impl_->take() : lib().easy_init();
  }
  static void give_back(const Options& options, CURL* curl) {
    if (options.session)
      options.session->impl_->give_back(curl);
    else
      lib().easy_cleanup(curl);
  }
};

// Early failures return with the default outcome Failed.
Result fetch(const Request& request, const Options& options, const Callbacks& callbacks) {
  // Lives on this stack frame; libcurl's pointers to it stay valid because easy_perform returns
  // only once the exchange is over.
  Exchange x;
  if (!global_ok()) {
    x.result.error = "the HTTP library could not be set up";
    return x.result;
  }
  CURL* curl = SessionAccess::take(options);
  if (!curl) {
    x.result.error = "the HTTP library could not make a request";
    return x.result;
  }
  x.on_head = &callbacks.on_head;
  if (callbacks.on_data)
    x.on_data = [&](const char* d, std::size_t n) { return callbacks.on_data(d, n) ? Flow::Take : Flow::Stop; };
  curl_slist* headers = configure(curl, request, options, x);
  Watched watched{&x, &callbacks.go_on};
  // Progress calls are turned on only when something needs the clock or a go-on check; NOPROGRESS
  // 0 is what enables them.
  if (options.read_timeout_s > 0 || callbacks.go_on) {
    lib().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().easy_setopt(curl, CURLOPT_XFERINFODATA, &watched);
    lib().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.total_timeout_ms > 0) lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);

  CURLcode rc = lib().easy_perform(curl);
  // Concluded before the header list is freed and the handle handed back.
  Result result = conclude(x, rc);
  lib().slist_free_all(headers);
  SessionAccess::give_back(options, curl);
  return result;
}

// ---------------------------------------------------------------------------
// The driver

struct Transfer::State {
  // Weak, so a transfer does not keep the driver alive; resume and cancel do nothing once it is
  // gone.
  std::weak_ptr<Driver::Impl> driver;
  // From here on touched only on the driver's thread.
  Request request;
  Options options;
  Hooks hooks;
  // Held inside the shared state, so its address stays fixed while libcurl points at it.
  Exchange x;
  curl_slist* headers = nullptr;
  // Waiting until added to the multi handle, Running while there, Done once `call_done` has run;
  // late cancels and resumes read it and do nothing.
  enum class Phase { Waiting, Running, Done } phase = Phase::Waiting;
};

struct Driver::Impl : std::enable_shared_from_this<Driver::Impl> {
  using StatePtr = std::shared_ptr<Transfer::State>;
  using Clock = std::chrono::steady_clock;

  // A cap of 0 becomes 1.
  Impl(const char* a, std::size_t cap) : area(a), max(std::max<std::size_t>(1, cap)) {}
  ~Impl() {
    if (multi) lib().multi_cleanup(multi);
  }

  const char* area;
  const std::size_t max;
  CURLM* multi = nullptr;  // made with the thread
  // Atomic, so `running()` and `waiting()` can read them from any thread without `mu`.
  std::atomic<std::size_t> n_running{0}, n_waiting{0};

  std::mutex mu;  // guards the posted jobs and the thread's start
  std::deque<std::function<void()>> posted;
  bool thread_started = false;
  bool thread_failed = false;
  // Set by the destructor's last job; the loop returns once nothing is posted, running or waiting.
  bool closing = false;

  // Only on the driver's thread.
  std::deque<StatePtr> waiting_list;
  // Keyed by easy handle, the key that multi_info_read reports.
  std::map<CURL*, StatePtr> running_list;

  // Queues `job` for the thread; false when there is no thread to run it.
  bool post(std::function<void()> job) {
    std::unique_lock lock(mu);
    // Once the thread has failed to start, every later post is refused.
    if (thread_failed) return false;
    posted.push_back(std::move(job));
    if (thread_started) {
      if (multi) lib().multi_wakeup(multi);
      return true;
    }
    thread_started = true;
    if (!global_ok() || !(multi = lib().multi_init())) {
      thread_failed = true;
      // Drops the queued job and whatever it captured.
      posted.clear();
      return false;
    }
    // Idle connections kept for reuse: as many as may run.
    lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max));
    try {
      // The thread holds its own shared_ptr, so the Impl outlives the Driver until the loop
      // returns; detaching means the destructor does not wait for it.
      std::thread([self = shared_from_this()] { self->loop(); }).detach();
    } catch (const std::system_error&) {
      std::fprintf(stderr, "%s: could not start its thread\n", area);
      thread_failed = true;
      posted.clear();
      return false;
    }
    return true;
  }

  void call_done(const StatePtr& s, Result r) {
    // Done is set first, so a cancel or resume that arrives later does nothing.
    s->phase = Transfer::State::Phase::Done;
    auto done = std::move(s->hooks.on_done);
    // Release what the hooks hold: their owner may hold this exchange.
    s->hooks = Hooks{};
    // `on_data` was copied out of the hooks in `start_waiting`, so it is released separately.
    s->x.on_data = nullptr;
    if (!done) return;
    // An owner's exception is reported and swallowed so it cannot end the driver's thread.
    try {
      done(std::move(r));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: an exchange's end failed: %s\n", area, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: an exchange's end failed\n", area);
    }
  }

  void admit(StatePtr s) {
    waiting_list.push_back(std::move(s));
    ++n_waiting;
  }

  // Starts waiting exchanges while there is room.
  void start_waiting() {
    // With max 2, one running and three waiting, one more is started.
    while (running_list.size() < max && !waiting_list.empty()) {
      StatePtr s = std::move(waiting_list.front());
      waiting_list.pop_front();
      --n_waiting;
      CURL* curl = SessionAccess::take(s->options);
      if (!curl) {
        Result r;
        r.error = "the HTTP library could not make a request";
        call_done(s, std::move(r));
        continue;
      }
      // Points at the function inside the state's hooks, which lives as long as the state.
      s->x.on_head = &s->hooks.on_head;
      s->x.on_data = s->hooks.on_data;
      s->headers = configure(curl, s->request, s->options, s->x);
      // On failure, undoes `configure`: frees the header list and hands the handle back before
      // reporting.
      if (lib().multi_add(multi, curl) != CURLM_OK) {
        lib().slist_free_all(std::exchange(s->headers, nullptr));
        SessionAccess::give_back(s->options, curl);
        Result r;
        r.error = "the HTTP library could not make a request";
        call_done(s, std::move(r));
        continue;
      }
      s->phase = Transfer::State::Phase::Running;
      running_list.emplace(curl, s);
      ++n_running;
    }
  }

  // Ends a running exchange with libcurl's code.
  void end(const StatePtr& s, CURLcode rc) {
    // Callers pass a pointer they hold themselves, because erasing from `running_list` drops the
    // map's copy. The handle leaves the multi before being handed back, since handing back resets
    // or cleans it up.
    CURL* curl = s->x.curl;
    lib().multi_remove(multi, curl);
    running_list.erase(curl);
    --n_running;
    Result r = conclude(s->x, rc);
    lib().slist_free_all(std::exchange(s->headers, nullptr));
    SessionAccess::give_back(s->options, curl);
    // Nothing reaches the handle after it has been handed back.
    s->x.curl = nullptr;
    call_done(s, std::move(r));
  }

  void cancel(const StatePtr& s) {
    using Phase = Transfer::State::Phase;
    // A waiting exchange is removed and reported as Stopped without touching libcurl; a running
    // one is aborted; a Done one is left alone.
    if (s->phase == Phase::Waiting) {
      auto it = std::find(waiting_list.begin(), waiting_list.end(), s);
      if (it == waiting_list.end()) return;
      waiting_list.erase(it);
      --n_waiting;
      Result r;
      r.outcome = Outcome::Stopped;
      call_done(s, std::move(r));
    } else if (s->phase == Phase::Running) {
      s->x.stopped = true;
      end(s, CURLE_ABORTED_BY_CALLBACK);
    }
  }

  void resume(const StatePtr& s) {
    // Only a paused, running exchange is continued, so extra or late resumes do nothing.
    if (s->phase != Transfer::State::Phase::Running || !s->x.paused) return;
    s->x.paused = false;
    // The time it was held back was not the server's silence.
    s->x.last_piece = Clock::now();
    lib().easy_pause(s->x.curl, CURLPAUSE_CONT);
  }

  // Once a second: the owners' go-on and the servers' silence.
  void sweep() {
    const auto now = Clock::now();
    std::vector<StatePtr> stop, silent;
    for (auto& [curl, s] : running_list) {
      bool go_on = true;
      if (s->hooks.go_on) {
        try {
          go_on = s->hooks.go_on();
        } catch (...) {
          go_on = false;
        }
      }
      if (!go_on)
        stop.push_back(s);
      else if (!s->x.paused && s->x.silent_too_long(now))
        silent.push_back(s);
    }
    for (auto& s : stop) {
      s->x.stopped = true;
      end(s, CURLE_ABORTED_BY_CALLBACK);
    }
    for (auto& s : silent) {
      s->x.read_timed_out = true;
      end(s, CURLE_OPERATION_TIMEDOUT);
    }
  }

  void loop() {
    auto next_sweep = Clock::now() + std::chrono::seconds(1);
    // Each turn runs the posted jobs, starts waiting exchanges, lets libcurl work and ends what
    // finished. It then goes round again, sweeps, or polls until the next sweep.
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu);
        // Jobs are swapped out under the lock and run without it, so a job can post more.
        jobs.swap(posted);
        if (closing && jobs.empty() && running_list.empty() && waiting_list.empty()) return;
      }
      for (auto& job : jobs) {
        try {
          job();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: a job failed: %s\n", area, e.what());
        }
        // Each job is destroyed right after it runs, releasing what it captured before the next
        // one starts.
        job = nullptr;
      }
      start_waiting();
      int still = 0;
      lib().multi_perform(multi, &still);
      int left = 0;
      // Unknown handles are skipped; the StatePtr is copied before `end` erases the map entry.
      while (CURLMsg* m = lib().multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = running_list.find(m->easy_handle);
        if (it == running_list.end()) continue;
        StatePtr s = it->second;
        end(s, m->data.result);
      }
      // Ended exchanges make room: start the next before waiting.
      if (!waiting_list.empty() && running_list.size() < max) continue;
      auto now = Clock::now();
      if (now >= next_sweep) {
        sweep();
        next_sweep = now + std::chrono::seconds(1);
        continue;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - now).count();
      // Waits for socket activity, a wakeup or the next sweep, and at least 1 ms: with 400 ms
      // left, it waits up to 400 ms.
      lib().multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait)), nullptr);
    }
  }
};

void Transfer::resume() const {
  if (!state_) return;
  // The captured driver pointer keeps the Impl alive until the job has run on its thread.
  if (auto d = state_->driver.lock()) d->post([d, s = state_] { d->resume(s); });
}

void Transfer::cancel() const {
  if (!state_) return;
  if (auto d = state_->driver.lock()) d->post([d, s = state_] { d->cancel(s); });
}

Driver::Driver(const char* area, std::size_t max_connections)
    : impl_(std::make_shared<Impl>(area, max_connections)) {}

// With no thread running, the Impl simply goes with its last owner. Otherwise a final job cancels
// everything, so each owner's `on_done` gets Stopped, and sets `closing`.
Driver::~Driver() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->thread_started || impl_->thread_failed) return;
  }
  // The thread ends once what it drives has ended; nothing new comes.
  impl_->post([d = impl_] {
    // Copied first, because `cancel` changes both lists.
    std::vector<Impl::StatePtr> all(d->waiting_list.begin(), d->waiting_list.end());
    for (auto& [curl, s] : d->running_list) all.push_back(s);
    for (auto& s : all) d->cancel(s);
    // Set under `mu`, where the loop reads it.
    std::lock_guard lock(d->mu);
    d->closing = true;
  });
}

Transfer Driver::start(Request request, Options options, Hooks hooks) {
  // The state is filled on the caller's thread before it is posted; after that, only the driver's
  // thread touches it.
  auto s = std::make_shared<Transfer::State>();
  s->driver = impl_;
  s->request = std::move(request);
  s->options = std::move(options);
  s->hooks = std::move(hooks);
  // If the driver cannot run it, `on_done` is called here, on the caller's thread, with the
  // default Failed outcome.
  if (!impl_->post([d = impl_, s] { d->admit(s); })) {
    Result r;
    r.error = "the HTTP library could not be set up";
    auto done = std::move(s->hooks.on_done);
    s->hooks = Hooks{};
    if (done) done(std::move(r));
  }
  return Transfer(s);
}

// A job that cannot be queued is dropped without notice.
void Driver::post(std::function<void()> job) { impl_->post(std::move(job)); }

std::size_t Driver::max_connections() const { return impl_->max; }
std::size_t Driver::running() const { return impl_->n_running; }
std::size_t Driver::waiting() const { return impl_->n_waiting; }

}  // namespace fw::http
