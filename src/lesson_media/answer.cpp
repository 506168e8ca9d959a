// Answering `lessonmedia` requests: from a fresh kept copy, else from a
// download that is kept when small enough, else passed on from the back end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "config/peers.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "lesson_media/lesson_media.h"

namespace kestrune::lesson_media {
namespace {

constexpr long kConnectTimeout = 20;
constexpr long kReadTimeout = 30;
constexpr long kRedirects = 10;

enum class Got { Bytes, TooLarge, Status, Failed };
struct DownloadOutcome {
  Got kind = Got::Failed;
  std::string bytes;
  int status = 502;
};

int relayed_status(long code) { return code >= 100 && code <= 999 ? static_cast<int>(code) : 502; }

// The signed back-end address of a file, parsed as a browser would; the
// token-bearing text is never logged.
std::optional<std::string> backend_address(const MediaClient& media, const LessonFile& file) {
  auto u = fw::url::parse(media.origin + "/storage/v1/object/sign/" + std::string(file.folder) + "/" + file.rest +
                          "?token=" + file.token);
  if (!u) return std::nullopt;
  return u->href();
}

bool header_text_ok(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return false;
  return true;
}

bool is_too_large(LessonMediaState& state, const std::string& kept) {
  std::lock_guard lock(state.too_large_mu);
  return state.too_large.count(kept) != 0;
}

struct Target {
  std::string path;
  std::optional<std::string> query;
};

// The path (still encoded, "/" when empty) and query of a scheme address.
Target split_address(const std::string& url) {
  Target t;
  std::string_view rest(url);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  auto q = rest.find('?');
  t.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  if (t.path.empty()) t.path = "/";
  return t;
}

std::optional<std::string> admitted_range(const fw::SchemeRequest& request) {
  const std::string* v = request.header("Range");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  return *v;
}

}  // namespace

MediaClient make_client(std::string origin, std::string extra_ca_file) {
  MediaClient m;
  m.origin = std::move(origin);
  m.options.connect_timeout_s = kConnectTimeout;
  m.options.read_timeout_s = kReadTimeout;
  m.options.max_redirects = kRedirects;
  m.options.extra_ca_file = std::move(extra_ca_file);
  m.options.session = std::make_shared<fw::http::Session>();
  m.driver = std::make_shared<fw::http::Driver>("lesson media back end", kBackEndConnections);
  return m;
}

const MediaClient* client() {
  static std::mutex mu;
  static std::unique_ptr<MediaClient> built;
  std::lock_guard lock(mu);
  if (!built && fw::http::available()) {
    const auto& peers = config::peers();
    built = std::make_unique<MediaClient>(make_client(peers.media_origin, peers.ca_file));
  }
  return built.get();
}

fw::rt::Pool& store_pool() {
  static auto* pool = new fw::rt::Pool("lesson media store", kStoreWorkers, std::chrono::seconds(30));
  return *pool;
}

namespace {

// One request on its way. It holds no thread: each step runs on the store's
// pool or the back end's driver and hands the next on. The state and the
// client outlive it (both live for the process, or for a test).
struct Pending {
  Pending(LessonMediaState& s, const std::optional<std::string>& r, const MediaClient* m, StartStream st, Answered d)
      : state(s), root_dir(r), media(m), start_stream(std::move(st)), answered_with(std::move(d)) {}

  LessonMediaState& state;
  std::optional<std::string> root_dir;
  const MediaClient* media;
  LessonFile file;
  std::optional<std::string> range;
  std::string_view kind;
  bool whole = false;
  std::string kept;
  StartStream start_stream;
  Answered answered_with;
  std::optional<Kept> fallback;
  std::uint64_t generation = 0;
  bool holds_lock = false;
  std::atomic<bool> answered{false};
  fw::rt::Busy busy;

  // The page gave the request up; the exchange to end then.
  std::mutex mu;
  bool gone = false;
  fw::http::Transfer exchange;

  bool given_up() {
    std::lock_guard lock(mu);
    return gone;
  }
};
using PendingPtr = std::shared_ptr<Pending>;

// Hands the request's answer over, once; nothing reaches a page that gave
// the request up.
void deliver(const PendingPtr& pending, std::optional<fw::HttpAnswer> answer) {
  if (pending->answered.exchange(true)) return;
  Answered answered_with = std::move(pending->answered_with);
  pending->answered_with = nullptr;
  if (pending->given_up()) answer.reset();
  answered_with(std::move(answer));
}

// The per-file lock: requests for one kept path take it in the order they
// asked, and a waiting request holds no thread. True when the lock was free
// and is now this request's; otherwise `granted` runs when its turn comes.
bool lock_file(const PendingPtr& pending, std::function<void()> granted) {
  std::lock_guard lock(pending->state.locks_mu);
  auto& entry = pending->state.locks[pending->kept];
  if (!entry) entry = std::make_shared<FileLock>();
  ++entry->users;
  if (!entry->held) return entry->held = true;
  entry->waiting.push_back(std::move(granted));
  return false;
}

void unlock_file(const PendingPtr& pending) {
  if (!pending->holds_lock) return;
  pending->holds_lock = false;
  std::function<void()> next;
  {
    std::lock_guard lock(pending->state.locks_mu);
    auto it = pending->state.locks.find(pending->kept);
    if (it == pending->state.locks.end()) return;
    FileLock& entry = *it->second;
    --entry.users;
    if (!entry.waiting.empty()) {
      next = std::move(entry.waiting.front());
      entry.waiting.pop_front();
    } else {
      entry.held = false;
      if (entry.users == 0) pending->state.locks.erase(it);
    }
  }
  if (next) next();
}

// Runs one step of a request; a step that throws still answers (502) and
// gives the file's lock on.
template <class F>
void run_or_answer_502(const PendingPtr& pending, F&& body) {
  try {
    body();
  } catch (const std::exception&) {
    unlock_file(pending);
    deliver(pending, status_only(502));
  }
}

void post_to_store(const PendingPtr& pending, void (*next)(const PendingPtr&)) {
  store_pool().post([pending, next] { run_or_answer_502(pending, [&] { next(pending); }); });
}

// Starts an exchange with the back end for the request, unless the page has
// given it up already (then false, and nothing is started). No hook runs
// inside the driver's start, so holding the request's lock across it is
// safe.
bool start_exchange(const PendingPtr& pending, fw::http::Request request, fw::http::Options options,
                    fw::http::Hooks hooks) {
  std::lock_guard lock(pending->mu);
  if (pending->gone) return false;
  pending->exchange = pending->media->driver->start(std::move(request), std::move(options), std::move(hooks));
  return true;
}

// ---------------------------------------------------------------------------
// Passed on

// An object that is not kept comes from the back end for every request. One
// that turns out to be no larger than the store's limit (no cache folder, a
// short range) is answered whole, with its length; a larger one is handed to
// the page as it arrives, no faster than the web view takes it: while the
// page does not read, nothing more is read from the back end, and the
// exchange ends as soon as the page stops reading. Its hooks run on the
// driver's thread (its end on the main loop when that thread cannot start).
struct PassOn : std::enable_shared_from_this<PassOn> {
  PendingPtr pending;
  std::shared_ptr<fw::http::Driver> driver;
  std::optional<fw::http::Head> head;
  std::string held;  // the body while it may still be answered whole
  std::shared_ptr<fw::BodyWriter> writer;
  // What the writer has not taken yet of what was held, in pieces, so that
  // the stream's buffer stays the bound it is.
  std::string backlog;
  std::size_t backlog_at = 0;
  std::optional<bool> body_complete;  // once the exchange has ended
  std::shared_ptr<PassOn> keep;       // while the backlog outlives the exchange

  fw::HttpAnswer answer_head(std::optional<std::uint64_t> length) const {
    fw::HttpAnswer answer{relayed_status(head->status),
                          {{"accept-ranges", "bytes"}, {"content-type", std::string(pending->kind)}},
                          {}};
    if (length) answer.headers.emplace_back("content-length", std::to_string(*length));
    if (const std::string* cr = head->header("Content-Range"); cr && header_text_ok(*cr))
      answer.headers.emplace_back("content-range", *cr);
    return answer;
  }

  bool open_stream() {
    writer = pending->start_stream(answer_head(head->content_length));
    if (!writer) return false;
    backlog = std::exchange(held, std::string());
    backlog_at = 0;
    return true;
  }

  // Told by the writer (from any thread) that it has room again: the
  // exchange goes on, on the driver's thread.
  std::function<void()> on_room(const fw::http::Transfer& exchange) {
    std::weak_ptr<PassOn> weak = weak_from_this();
    auto d = driver;
    return [weak, d, exchange] {
      d->post([weak, exchange] {
        if (auto self = weak.lock()) self->room(exchange);
      });
    };
  }

  fw::BodyWriter::Room offer(const fw::http::Transfer& exchange, const char* data, std::size_t size) {
    return writer->offer(data, size, on_room(exchange));
  }

  // Hands on what is held back; Taken when all of it is taken.
  fw::BodyWriter::Room drain(const fw::http::Transfer& exchange) {
    constexpr std::size_t kPiece = 64 * 1024;
    while (backlog_at < backlog.size()) {
      std::size_t size = std::min(kPiece, backlog.size() - backlog_at);
      auto room = offer(exchange, backlog.data() + backlog_at, size);
      if (room != fw::BodyWriter::Room::Taken) return room;
      backlog_at += size;
    }
    backlog = std::string();
    backlog_at = 0;
    return fw::BodyWriter::Room::Taken;
  }

  fw::http::Flow on_data(const fw::http::Transfer& exchange, const char* data, std::size_t size) {
    using fw::http::Flow;
    using Room = fw::BodyWriter::Room;
    if (!writer) {
      held.append(data, size);
      if (held.size() <= kStoreLimit) return Flow::Take;
      if (!open_stream()) return Flow::Stop;
      return drain(exchange) == Room::Gone ? Flow::Stop : Flow::Take;
    }
    switch (drain(exchange)) {
      case Room::Gone: return Flow::Stop;
      case Room::Full: return Flow::Later;
      case Room::Taken: break;
    }
    switch (offer(exchange, data, size)) {
      case Room::Taken: return Flow::Take;
      case Room::Full: return Flow::Later;
      case Room::Gone: break;
    }
    return Flow::Stop;
  }

  void room(const fw::http::Transfer& exchange) {
    auto room = drain(exchange);
    if (room == fw::BodyWriter::Room::Full) return;  // told again when there is room
    if (body_complete) {
      if (room == fw::BodyWriter::Room::Taken && *body_complete) writer->finish();
      keep.reset();
      return;
    }
    if (room == fw::BodyWriter::Room::Gone)
      exchange.cancel();
    else
      exchange.resume();
  }

  void on_done(fw::http::Result result) {
    if (!head) return deliver(pending, status_only(502));
    if (writer) {
      const bool complete = result.outcome == fw::http::Outcome::Complete;
      body_complete = complete;
      if (!complete) {
        writer->fail("the body broke off");
      } else if (backlog_at < backlog.size()) {
        keep = shared_from_this();  // finished once the writer has taken the rest
      } else {
        writer->finish();
      }
      return deliver(pending, std::nullopt);
    }
    if (result.outcome != fw::http::Outcome::Complete) return deliver(pending, status_only(502));
    fw::HttpAnswer whole = answer_head(held.size());
    whole.body = std::move(held);
    deliver(pending, std::move(whole));
  }
};

void pass_on(const PendingPtr& pending) {
  if (pending->whole) return deliver(pending, status_only(413));
  if (!pending->media) return deliver(pending, status_only(502));
  auto address = backend_address(*pending->media, pending->file);
  if (!address) return deliver(pending, status_only(502));
  fw::http::Request request = fw::http::get(*address);
  if (pending->range) request.headers.emplace_back("range", *pending->range);
  auto pass = std::make_shared<PassOn>();
  pass->pending = pending;
  pass->driver = pending->media->driver;
  fw::http::Hooks hooks;
  hooks.on_head = [pass](const fw::http::Head& head) {
    pass->head = head;
    return head.content_length && *head.content_length > kStoreLimit ? pass->open_stream() : true;
  };
  hooks.on_data = [pass](const fw::http::Transfer& self, const char* data, std::size_t size) {
    return pass->on_data(self, data, size);
  };
  hooks.go_on = [pass] { return !pass->pending->given_up() && (!pass->writer || pass->writer->wanted()); };
  hooks.on_done = [pass](fw::http::Result result) { pass->on_done(std::move(result)); };
  if (!start_exchange(pending, std::move(request), pending->media->options, std::move(hooks)))
    deliver(pending, std::nullopt);
}

// ---------------------------------------------------------------------------
// Kept

std::optional<fw::HttpAnswer> from_fallback(const PendingPtr& pending, int status) {
  if (pending->fallback) return answer_from_whole(std::move(pending->fallback->bytes), pending->kind, pending->range);
  return status_only(status);
}

// After the download, on the store's pool, still holding the file's lock:
// keeps what arrived and answers from it, passes an object too large to
// keep on, or answers from the stale copy or with the back end's status.
void answer_after_download(const PendingPtr& pending, DownloadOutcome got) {
  switch (got.kind) {
    case Got::Bytes: {
      bool trim_now;
      {
        std::lock_guard lock(pending->state.count_mu);
        std::uint64_t stores = pending->state.count + 1;
        pending->state.count = stores < kStoresPerTrim ? stores : 0;
        trim_now = stores >= kStoresPerTrim;
      }
      {
        std::lock_guard lock(pending->state.disk->mu);
        // Nothing is written when the store was emptied meanwhile.
        if (pending->state.disk->generation == pending->generation && !write_kept(pending->kept, got.bytes) &&
            trim_now)
          trim(*pending->root_dir, kKeepFiles);
      }
      pending->fallback.reset();
      unlock_file(pending);
      deliver(pending, answer_from_whole(std::move(got.bytes), pending->kind, pending->range));
      return;
    }
    case Got::TooLarge:
      {
        std::lock_guard lock(pending->state.too_large_mu);
        pending->state.too_large.insert(pending->kept);
      }
      ::unlink(pending->kept.c_str());
      pending->fallback.reset();
      unlock_file(pending);
      pass_on(pending);
      return;
    case Got::Status:
      if (got.status == 404 || got.status == 410) {
        ::unlink(pending->kept.c_str());
        unlock_file(pending);
        deliver(pending, status_only(got.status));
        return;
      }
      unlock_file(pending);
      deliver(pending, from_fallback(pending, got.status));
      return;
    case Got::Failed:
      unlock_file(pending);
      deliver(pending, from_fallback(pending, 502));
      return;
  }
}

DownloadOutcome download_outcome(fw::http::Result& result) {
  if (result.head && result.head->status != 200) return {Got::Status, {}, relayed_status(result.head->status)};
  switch (result.outcome) {
    case fw::http::Outcome::Complete: return {Got::Bytes, std::move(result.body), 200};
    case fw::http::Outcome::TooLarge: return {Got::TooLarge, {}, 0};
    default: return {};
  }
}

// Asks the back end for the object, holding the file's lock; what comes of
// it is dealt with on the store's pool.
void download(const PendingPtr& pending) {
  auto address = backend_address(*pending->media, pending->file);
  if (!address) return answer_after_download(pending, DownloadOutcome{});
  fw::http::Options options = pending->media->options;
  options.max_body = kStoreLimit;
  fw::http::Hooks hooks;
  hooks.on_head = [](const fw::http::Head& head) { return head.status == 200; };
  hooks.go_on = [pending] { return !pending->given_up(); };
  hooks.on_done = [pending](fw::http::Result result) {
    auto shared = std::make_shared<fw::http::Result>(std::move(result));
    store_pool().post([pending, shared] {
      run_or_answer_502(pending, [&] {
        if (pending->given_up()) {
          // Ended because the page went, or finished meanwhile: what
          // arrived whole is still kept.
          if (shared->outcome == fw::http::Outcome::Complete && shared->head && shared->head->status == 200)
            return answer_after_download(pending, download_outcome(*shared));
          unlock_file(pending);
          return deliver(pending, std::nullopt);
        }
        answer_after_download(pending, download_outcome(*shared));
      });
    });
  };
  if (!start_exchange(pending, fw::http::get(*address), std::move(options), std::move(hooks))) {
    unlock_file(pending);
    deliver(pending, std::nullopt);
  }
}

// With the file's lock, on the store's pool: a fresh kept copy answers;
// otherwise the back end is asked.
void answer_from_store_or_download(const PendingPtr& pending) {
  pending->holds_lock = true;
  if (pending->given_up()) {
    unlock_file(pending);
    return deliver(pending, std::nullopt);
  }
  if (is_too_large(pending->state, pending->kept)) {
    unlock_file(pending);
    return pass_on(pending);
  }
  auto copy = read_kept(pending->kept);
  if (copy && fresh(copy->modified, std::chrono::system_clock::now())) {
    unlock_file(pending);
    return deliver(pending, answer_from_whole(std::move(copy->bytes), pending->kind, pending->range));
  }
  pending->fallback = std::move(copy);
  if (!pending->media) {
    unlock_file(pending);
    return deliver(pending, from_fallback(pending, 502));
  }
  {
    std::lock_guard lock(pending->state.disk->mu);
    pending->generation = pending->state.disk->generation;
  }
  download(pending);
}

// The first step, on the caller's thread: reads the request and sends it
// the way it goes (refused, passed on, or to the store behind its file's
// lock).
void route_request(const PendingPtr& pending, const fw::SchemeRequest& request) {
  run_or_answer_502(pending, [&] {
    if (request.method != "GET") return deliver(pending, status_only(405));
    Target target = split_address(request.url);
    auto file = lesson_file(target.path);
    if (!file) return deliver(pending, status_only(404));
    pending->file = std::move(*file);
    pending->range = admitted_range(request);
    pending->kind = content_type(pending->file.rest);
    pending->whole = target.query && *target.query == "whole";
    if (!pending->root_dir) return pass_on(pending);
    pending->kept = pending->file.kept_at(*pending->root_dir);
    if (is_too_large(pending->state, pending->kept)) return pass_on(pending);
    auto granted = [pending] { post_to_store(pending, answer_from_store_or_download); };
    if (lock_file(pending, granted)) granted();
  });
}

}  // namespace

std::function<void()> start_answer(LessonMediaState& state, const std::optional<std::string>& root_dir,
                                   const MediaClient* media, const fw::SchemeRequest& request, StartStream start,
                                   Answered done) {
  auto pending = std::make_shared<Pending>(state, root_dir, media, std::move(start), std::move(done));
  route_request(pending, request);
  std::weak_ptr<Pending> weak = pending;
  return [weak] {
    auto given_up = weak.lock();
    if (!given_up) return;
    fw::http::Transfer running;
    {
      std::lock_guard lock(given_up->mu);
      if (given_up->gone) return;
      given_up->gone = true;
      running = given_up->exchange;
    }
    running.cancel();
  };
}

void start_task(std::function<void()> task) { fw::rt::spawn_compute(std::move(task)); }

void answer_request(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder) {
  start_task([app = std::move(app), request = std::move(request), responder] {
    std::optional<std::string> origin;
    if (const std::string* o = request.header("Origin")) origin = *o;
    StartStream start = [responder, origin](fw::HttpAnswer head) {
      return responder.respond_streaming(with_app_origin(std::move(head), origin ? &*origin : nullptr));
    };
    Answered done = [responder, origin](std::optional<fw::HttpAnswer> answer) {
      if (answer) responder.respond(with_app_origin(std::move(*answer), origin ? &*origin : nullptr));
    };
    try {
      responder.on_abandoned(start_answer(app.state<LessonMediaState>(), root(app), client(), request,
                                          std::move(start), std::move(done)));
    } catch (const std::exception&) {
      // Every request gets an answer, also when answering could not start.
      if (!responder.answered()) responder.respond(with_app_origin(status_only(502), origin ? &*origin : nullptr));
    }
  });
}

}  // namespace kestrune::lesson_media
