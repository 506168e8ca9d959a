// Answering `lessonmedia` requests: from a fresh kept copy, else from a
// download that is kept when small enough, else passed on from the back end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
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

DownloadOutcome download(const MediaClient* media, const LessonFile& file) {
  if (!media) return {};
  auto address = backend_address(*media, file);
  if (!address) return {};
  fw::http::Options options = media->options;
  options.max_body = kStoreLimit;
  fw::http::Callbacks cb;
  cb.on_head = [](const fw::http::Head& h) { return h.status == 200; };
  auto r = fw::http::fetch(fw::http::get(*address), options, cb);
  if (r.head && r.head->status != 200) return {Got::Status, {}, relayed_status(r.head->status)};
  switch (r.outcome) {
    case fw::http::Outcome::Complete: return {Got::Bytes, std::move(r.body), 200};
    case fw::http::Outcome::TooLarge: return {Got::TooLarge, {}, 0};
    default: return {};
  }
}

bool header_text_ok(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return false;
  return true;
}

// Objects that are not kept come from the back end for every request. One
// that turns out to be no larger than the store's limit (no cache folder, a
// short range) is answered whole, with its length; a larger one is handed to
// the page as it arrives, no faster than the web view takes it, and its
// download ends as soon as the page stops reading.
std::optional<fw::HttpAnswer> passed_on(const MediaClient* media, const LessonFile& file,
                                        const std::optional<std::string>& range, bool whole, std::string_view kind,
                                        const StartStream& start) {
  if (whole) return status_only(413);
  if (!media) return status_only(502);
  auto address = backend_address(*media, file);
  if (!address) return status_only(502);
  fw::http::Request req = fw::http::get(*address);
  if (range) req.headers.emplace_back("range", *range);
  std::optional<fw::http::Head> head;
  std::string held;  // the body while it may still be answered whole
  std::shared_ptr<fw::BodyWriter> writer;
  auto answer_head = [&](std::optional<std::uint64_t> length) {
    fw::HttpAnswer a{relayed_status(head->status), {{"accept-ranges", "bytes"}, {"content-type", std::string(kind)}}, {}};
    if (length) a.headers.emplace_back("content-length", std::to_string(*length));
    if (const std::string* cr = head->header("Content-Range"); cr && header_text_ok(*cr))
      a.headers.emplace_back("content-range", *cr);
    return a;
  };
  auto open_stream = [&] {
    writer = start(answer_head(head->content_length));
    if (!writer) return false;
    // What was held goes first, in pieces, so the stream's buffer stays the
    // bound it is.
    std::string first = std::exchange(held, std::string());
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < first.size(); at += kPiece)
      if (!writer->write(first.data() + at, std::min(kPiece, first.size() - at))) return false;
    return true;
  };
  fw::http::Callbacks cb;
  cb.on_head = [&](const fw::http::Head& h) {
    head = h;
    return h.content_length && *h.content_length > kStoreLimit ? open_stream() : true;
  };
  cb.on_data = [&](const char* data, std::size_t n) {
    if (writer) return writer->write(data, n);
    held.append(data, n);
    return held.size() > kStoreLimit ? open_stream() : true;
  };
  cb.go_on = [&] { return !writer || writer->wanted(); };
  auto r = fw::http::fetch(req, media->options, cb);
  if (!head) return status_only(502);
  if (writer) {
    if (r.outcome == fw::http::Outcome::Complete)
      writer->finish();
    else
      writer->fail("the body broke off");
    return std::nullopt;
  }
  if (r.outcome != fw::http::Outcome::Complete) return status_only(502);
  fw::HttpAnswer a = answer_head(held.size());
  a.body = std::move(held);
  return a;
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

fw::rt::Lane& network_lane() {
  static auto* lane = new fw::rt::Lane("lesson media back end", kBackEndWorkers);
  return *lane;
}

fw::rt::Lane& disk_lane() {
  static auto* lane = new fw::rt::Lane("lesson media store", kStoreWorkers);
  return *lane;
}

namespace {

// Requests under way in the process. When the last of a burst (more than
// one at once) ends, the memory its answers used goes back to the system:
// the threads that freed it would otherwise keep it for later.
std::atomic<std::size_t> g_in_flight{0};
std::atomic<bool> g_burst{false};

// One request on its way. It holds no thread: each step runs on a lane and
// posts the next. The state, the client and the answer's callbacks outlive
// it (the state and the client live for the process; `answer_file` waits).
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
  std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now();
  std::optional<Kept> fallback;
  std::uint64_t generation = 0;
  bool holds_lock = false;
  bool answered = false;
};
using AskedPtr = std::shared_ptr<Asked>;

// The longest a request waits for its turn at the back end while no other
// request gets one, and for the file's lock before it may try the back end
// itself: the read time-out, the time the back end itself is given to begin
// an answer. Behind workers stuck on a back end that does not answer, a
// request is thus answered as soon as its own exchange would have timed out.
std::optional<std::chrono::seconds> turn_limit(const MediaClient* media) {
  if (!media || media->options.read_timeout_s <= 0) return std::nullopt;
  return std::chrono::seconds(media->options.read_timeout_s);
}

void finish(const AskedPtr& a, std::optional<fw::HttpAnswer> answer) {
  if (a->answered) return;
  a->answered = true;
  Answered done = std::move(a->done);
  done(std::move(answer));
  if (--g_in_flight == 0 && g_burst.exchange(false)) fw::rt::release_free_memory();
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

void pass_on(const AskedPtr& a) {
  // Nothing to ask the back end: answered without waiting for a turn.
  if (a->whole || !a->media) {
    finish(a, passed_on(a->media, a->file, a->range, a->whole, a->kind, a->start));
    return;
  }
  auto run = [a] { step(a, [&] { finish(a, passed_on(a->media, a->file, a->range, a->whole, a->kind, a->start)); }); };
  if (auto limit = turn_limit(a->media))
    network_lane().post(std::move(run), *limit, [a] { step(a, [&] { finish(a, status_only(502)); }); });
  else
    network_lane().post(std::move(run));
}

std::optional<fw::HttpAnswer> from_fallback(const AskedPtr& a, int status) {
  if (a->fallback) return answer_from_whole(std::move(a->fallback->bytes), a->kind, a->range);
  return status_only(status);
}

// After the download, on the back end's lane, still holding the file's lock.
// The disk work here is a single write or delete, and a trim on every 50th
// store; it runs on this lane's thread rather than waiting for another.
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
      // It had its turn: passed on right here instead of queueing again.
      finish(a, passed_on(a->media, a->file, a->range, a->whole, a->kind, a->start));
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

// With the file's lock, on the store's lane: a fresh kept copy answers;
// otherwise the back end is asked, unless this request waited for the lock
// longer than its turn may take (the request before it just tried the back
// end and failed): then the stale copy answers, or 502.
void with_lock(const AskedPtr& a) {
  a->holds_lock = true;
  if (is_too_large(a->state, a->kept)) {
    unlock_file(a);
    pass_on(a);
    return;
  }
  auto copy = read_kept(a->kept);
  if (copy && fresh(copy->modified, std::chrono::system_clock::now())) {
    unlock_file(a);
    finish(a, answer_from_whole(std::move(copy->bytes), a->kind, a->range));
    return;
  }
  a->fallback = std::move(copy);
  auto limit = turn_limit(a->media);
  if (!a->media || (limit && std::chrono::steady_clock::now() - a->asked_at > *limit)) {
    unlock_file(a);
    finish(a, from_fallback(a, 502));
    return;
  }
  {
    std::lock_guard lock(a->state.disk->mu);
    a->generation = a->state.disk->generation;
  }
  auto run = [a] { step(a, [&] { settle(a, download(a->media, a->file)); }); };
  if (limit)
    network_lane().post(std::move(run), *limit, [a] { step(a, [&] { settle(a, DownloadOutcome{}); }); });
  else
    network_lane().post(std::move(run));
}

}  // namespace

namespace {

// The first step, on the caller's thread. A caller that waits for the
// answer anyway (`store_here`) reads the kept copy itself when the file's
// lock is free, instead of handing that to the store's lane and back.
void begin(const AskedPtr& a, const fw::SchemeRequest& request, bool store_here) {
  if (++g_in_flight > 1) g_burst = true;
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
    auto on_store_lane = [a] { disk_lane().post([a] { step(a, [&] { with_lock(a); }); }); };
    if (lock_file(a, on_store_lane)) {
      if (store_here)
        with_lock(a);
      else
        on_store_lane();
    }
  });
}

}  // namespace

void start_answer(LessonMediaState& state, const std::optional<std::string>& root_dir, const MediaClient* media,
                  const fw::SchemeRequest& request, StartStream start, Answered done) {
  begin(std::make_shared<Asked>(state, root_dir, media, std::move(start), std::move(done)), request, false);
}

std::optional<fw::HttpAnswer> answer_file(LessonMediaState& state, const std::optional<std::string>& root_dir,
                                          const MediaClient* media, const fw::SchemeRequest& request,
                                          const StartStream& start) {
  std::promise<std::optional<fw::HttpAnswer>> answer;
  auto got = answer.get_future();
  begin(std::make_shared<Asked>(state, root_dir, media, start,
                                [&answer](std::optional<fw::HttpAnswer> a) { answer.set_value(std::move(a)); }),
        request, true);
  return got.get();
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
      start_answer(app.state<LessonMediaState>(), root(app), client(), request, std::move(start), std::move(done));
    } catch (const std::exception&) {
      // Every request gets an answer, also when answering could not start.
      if (!responder.answered()) responder.respond(with_app_origin(status_only(502), origin ? &*origin : nullptr));
    }
  });
}

}  // namespace kestrune::lesson_media
