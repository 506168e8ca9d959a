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
struct Asked {
  Asked(LessonMediaState& s, const std::optional<std::string>& r, const MediaClient* m, StartStream st, Answered d)
      : state(s), root_dir(r), media(m), start(std::move(st)), done(std::move(d)) {}

  LessonMediaState& state;
  std::optional<std::string> root_dir;
  const MediaClient* media;
  LessonFile file;
  std::optional<std::string> range;
  std::string_view kind;
  bool whole = false;
  std::string kept;
  StartStream start;
  Answered done;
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
using AskedPtr = std::shared_ptr<Asked>;

void finish(const AskedPtr& a, std::optional<fw::HttpAnswer> answer) {
  if (a->answered.exchange(true)) return;
  Answered done = std::move(a->done);
  a->done = nullptr;
  if (a->given_up()) answer.reset();
  done(std::move(answer));
}

// The per-file lock: requests for one kept path take it in the order they
// asked, and a waiting request holds no thread. True when the lock was free
// and is now this request's; otherwise `granted` runs when its turn comes.
bool lock_file(const AskedPtr& a, std::function<void()> granted) {
  std::lock_guard lock(a->state.locks_mu);
  auto& entry = a->state.locks[a->kept];
  if (!entry) entry = std::make_shared<FileLock>();
  ++entry->users;
  if (!entry->held) return entry->held = true;
  entry->waiting.push_back(std::move(granted));
  return false;
}

void unlock_file(const AskedPtr& a) {
  if (!a->holds_lock) return;
  a->holds_lock = false;
  std::function<void()> next;
  {
    std::lock_guard lock(a->state.locks_mu);
    auto it = a->state.locks.find(a->kept);
    if (it == a->state.locks.end()) return;
    FileLock& entry = *it->second;
    --entry.users;
    if (!entry.waiting.empty()) {
      next = std::move(entry.waiting.front());
      entry.waiting.pop_front();
    } else {
      entry.held = false;
      if (entry.users == 0) a->state.locks.erase(it);
    }
  }
  if (next) next();
}

// Runs one step; a step that throws still answers (502) and gives the lock
// on.
template <class F>
void step(const AskedPtr& a, F&& body) {
  try {
    body();
  } catch (const std::exception&) {
    unlock_file(a);
    finish(a, status_only(502));
  }
}

void on_store(const AskedPtr& a, void (*next)(const AskedPtr&)) {
  store_pool().post([a, next] { step(a, [&] { next(a); }); });
}

// Starts an exchange with the back end for the request, unless the page has
// given it up already (then false, and nothing is started).
bool start_exchange(const AskedPtr& a, fw::http::Request request, fw::http::Options options, fw::http::Hooks hooks) {
  std::lock_guard lock(a->mu);
  if (a->gone) return false;
  a->exchange = a->media->driver->start(std::move(request), std::move(options), std::move(hooks));
  return true;
}

// ---------------------------------------------------------------------------
// Passed on

// An object that is not kept comes from the back end for every request. One
// that turns out to be no larger than the store's limit (no cache folder, a
// short range) is answered whole, with its length; a larger one is handed to
// the page as it arrives, no faster than the web view takes it: while the
// page does not read, nothing more is read from the back end, and the
// exchange ends as soon as the page stops reading. Lives on the driver's
// thread.
struct PassOn : std::enable_shared_from_this<PassOn> {
  AskedPtr a;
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
    fw::HttpAnswer h{relayed_status(head->status),
                     {{"accept-ranges", "bytes"}, {"content-type", std::string(a->kind)}},
                     {}};
    if (length) h.headers.emplace_back("content-length", std::to_string(*length));
    if (const std::string* cr = head->header("Content-Range"); cr && header_text_ok(*cr))
      h.headers.emplace_back("content-range", *cr);
    return h;
  }

  bool open_stream() {
    writer = a->start(answer_head(head->content_length));
    if (!writer) return false;
    backlog = std::exchange(held, std::string());
    backlog_at = 0;
    return true;
  }

  // Told by the writer (from any thread) that it has room again.
  std::function<void()> on_room() {
    std::weak_ptr<PassOn> weak = weak_from_this();
    auto d = driver;
    return [weak, d] {
      d->post([weak] {
        if (auto self = weak.lock()) self->room();
      });
    };
  }

  fw::BodyWriter::Room offer(const char* data, std::size_t n) { return writer->offer(data, n, on_room()); }

  // Hands on what is held back; true when all of it is taken.
  fw::BodyWriter::Room drain() {
    constexpr std::size_t kPiece = 64 * 1024;
    while (backlog_at < backlog.size()) {
      std::size_t n = std::min(kPiece, backlog.size() - backlog_at);
      auto r = offer(backlog.data() + backlog_at, n);
      if (r != fw::BodyWriter::Room::Taken) return r;
      backlog_at += n;
    }
    backlog = std::string();
    backlog_at = 0;
    return fw::BodyWriter::Room::Taken;
  }

  fw::http::Flow on_data(const char* data, std::size_t n) {
    using fw::http::Flow;
    using Room = fw::BodyWriter::Room;
    if (!writer) {
      held.append(data, n);
      if (held.size() <= kStoreLimit) return Flow::Take;
      if (!open_stream()) return Flow::Stop;
      return drain() == Room::Gone ? Flow::Stop : Flow::Take;
    }
    switch (drain()) {
      case Room::Gone: return Flow::Stop;
      case Room::Full: return Flow::Later;
      case Room::Taken: break;
    }
    switch (offer(data, n)) {
      case Room::Taken: return Flow::Take;
      case Room::Full: return Flow::Later;
      case Room::Gone: break;
    }
    return Flow::Stop;
  }

  void room() {
    auto r = drain();
    if (r == fw::BodyWriter::Room::Full) return;  // told again when there is room
    if (body_complete) {
      if (r == fw::BodyWriter::Room::Taken && *body_complete) writer->finish();
      keep.reset();
      return;
    }
    if (r == fw::BodyWriter::Room::Gone)
      a->exchange.cancel();
    else
      a->exchange.resume();
  }

  void on_done(fw::http::Result r) {
    if (!head) return finish(a, status_only(502));
    if (writer) {
      const bool complete = r.outcome == fw::http::Outcome::Complete;
      body_complete = complete;
      if (!complete) {
        writer->fail("the body broke off");
      } else if (backlog_at < backlog.size()) {
        keep = shared_from_this();  // finished once the writer has taken the rest
      } else {
        writer->finish();
      }
      return finish(a, std::nullopt);
    }
    if (r.outcome != fw::http::Outcome::Complete) return finish(a, status_only(502));
    fw::HttpAnswer whole = answer_head(held.size());
    whole.body = std::move(held);
    finish(a, std::move(whole));
  }
};

void pass_on(const AskedPtr& a) {
  if (a->whole) return finish(a, status_only(413));
  if (!a->media) return finish(a, status_only(502));
  auto address = backend_address(*a->media, a->file);
  if (!address) return finish(a, status_only(502));
  fw::http::Request req = fw::http::get(*address);
  if (a->range) req.headers.emplace_back("range", *a->range);
  auto p = std::make_shared<PassOn>();
  p->a = a;
  p->driver = a->media->driver;
  fw::http::Hooks hooks;
  hooks.on_head = [p](const fw::http::Head& h) {
    p->head = h;
    return h.content_length && *h.content_length > kStoreLimit ? p->open_stream() : true;
  };
  hooks.on_data = [p](const char* data, std::size_t n) { return p->on_data(data, n); };
  hooks.go_on = [p] { return !p->a->given_up() && (!p->writer || p->writer->wanted()); };
  hooks.on_done = [p](fw::http::Result r) { p->on_done(std::move(r)); };
  if (!start_exchange(a, std::move(req), a->media->options, std::move(hooks))) finish(a, std::nullopt);
}

// ---------------------------------------------------------------------------
// Kept

std::optional<fw::HttpAnswer> from_fallback(const AskedPtr& a, int status) {
  if (a->fallback) return answer_from_whole(std::move(a->fallback->bytes), a->kind, a->range);
  return status_only(status);
}

// After the download, on the store's pool, still holding the file's lock.
void settle(const AskedPtr& a, DownloadOutcome got) {
  switch (got.kind) {
    case Got::Bytes: {
      bool trim_now;
      {
        std::lock_guard lock(a->state.count_mu);
        std::uint64_t n = a->state.count + 1;
        a->state.count = n < kStoresPerTrim ? n : 0;
        trim_now = n >= kStoresPerTrim;
      }
      {
        std::lock_guard lock(a->state.disk->mu);
        // Nothing is written when the store was emptied meanwhile.
        if (a->state.disk->generation == a->generation && !write_kept(a->kept, got.bytes) && trim_now)
          trim(*a->root_dir, kKeepFiles);
      }
      a->fallback.reset();
      unlock_file(a);
      finish(a, answer_from_whole(std::move(got.bytes), a->kind, a->range));
      return;
    }
    case Got::TooLarge:
      {
        std::lock_guard lock(a->state.too_large_mu);
        a->state.too_large.insert(a->kept);
      }
      ::unlink(a->kept.c_str());
      a->fallback.reset();
      unlock_file(a);
      pass_on(a);
      return;
    case Got::Status:
      if (got.status == 404 || got.status == 410) {
        ::unlink(a->kept.c_str());
        unlock_file(a);
        finish(a, status_only(got.status));
        return;
      }
      unlock_file(a);
      finish(a, from_fallback(a, got.status));
      return;
    case Got::Failed:
      unlock_file(a);
      finish(a, from_fallback(a, 502));
      return;
  }
}

DownloadOutcome outcome_of(fw::http::Result& r) {
  if (r.head && r.head->status != 200) return {Got::Status, {}, relayed_status(r.head->status)};
  switch (r.outcome) {
    case fw::http::Outcome::Complete: return {Got::Bytes, std::move(r.body), 200};
    case fw::http::Outcome::TooLarge: return {Got::TooLarge, {}, 0};
    default: return {};
  }
}

// Asks the back end for the object, holding the file's lock; the outcome is
// settled on the store's pool.
void download(const AskedPtr& a) {
  auto address = backend_address(*a->media, a->file);
  if (!address) return settle(a, DownloadOutcome{});
  fw::http::Options options = a->media->options;
  options.max_body = kStoreLimit;
  fw::http::Hooks hooks;
  hooks.on_head = [](const fw::http::Head& h) { return h.status == 200; };
  hooks.go_on = [a] { return !a->given_up(); };
  hooks.on_done = [a](fw::http::Result r) {
    auto shared = std::make_shared<fw::http::Result>(std::move(r));
    store_pool().post([a, shared] {
      step(a, [&] {
        if (a->given_up()) {
          // Ended because the page went, or finished meanwhile: what
          // arrived whole is still kept.
          if (shared->outcome == fw::http::Outcome::Complete && shared->head && shared->head->status == 200)
            return settle(a, outcome_of(*shared));
          unlock_file(a);
          return finish(a, std::nullopt);
        }
        settle(a, outcome_of(*shared));
      });
    });
  };
  if (!start_exchange(a, fw::http::get(*address), std::move(options), std::move(hooks))) {
    unlock_file(a);
    finish(a, std::nullopt);
  }
}

// With the file's lock, on the store's pool: a fresh kept copy answers;
// otherwise the back end is asked.
void with_lock(const AskedPtr& a) {
  a->holds_lock = true;
  if (a->given_up()) {
    unlock_file(a);
    return finish(a, std::nullopt);
  }
  if (is_too_large(a->state, a->kept)) {
    unlock_file(a);
    return pass_on(a);
  }
  auto copy = read_kept(a->kept);
  if (copy && fresh(copy->modified, std::chrono::system_clock::now())) {
    unlock_file(a);
    return finish(a, answer_from_whole(std::move(copy->bytes), a->kind, a->range));
  }
  a->fallback = std::move(copy);
  if (!a->media) {
    unlock_file(a);
    return finish(a, from_fallback(a, 502));
  }
  {
    std::lock_guard lock(a->state.disk->mu);
    a->generation = a->state.disk->generation;
  }
  download(a);
}

// The first step, on the caller's thread.
void begin(const AskedPtr& a, const fw::SchemeRequest& request) {
  step(a, [&] {
    if (request.method != "GET") return finish(a, status_only(405));
    Target target = split_address(request.url);
    auto file = lesson_file(target.path);
    if (!file) return finish(a, status_only(404));
    a->file = std::move(*file);
    a->range = admitted_range(request);
    a->kind = content_type(a->file.rest);
    a->whole = target.query && *target.query == "whole";
    if (!a->root_dir) return pass_on(a);
    a->kept = a->file.kept_at(*a->root_dir);
    if (is_too_large(a->state, a->kept)) return pass_on(a);
    auto granted = [a] { on_store(a, with_lock); };
    if (lock_file(a, granted)) granted();
  });
}

}  // namespace

std::function<void()> start_answer(LessonMediaState& state, const std::optional<std::string>& root_dir,
                                   const MediaClient* media, const fw::SchemeRequest& request, StartStream start,
                                   Answered done) {
  auto a = std::make_shared<Asked>(state, root_dir, media, std::move(start), std::move(done));
  begin(a, request);
  std::weak_ptr<Asked> weak = a;
  return [weak] {
    auto asked = weak.lock();
    if (!asked) return;
    fw::http::Transfer running;
    {
      std::lock_guard lock(asked->mu);
      if (asked->gone) return;
      asked->gone = true;
      running = asked->exchange;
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
