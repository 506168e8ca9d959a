// Answering `lessonmedia` requests: from a fresh kept copy, else from a
// download that is kept when small enough, else passed on from the back end.
#include <algorithm>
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

// Drops the kept file, waiting for the deletion; its failure is ignored.
void delete_kept(const std::string& kept) {
  (void)fw::rt::blocking([kept] { ::unlink(kept.c_str()); });
}

void mark_too_large(LessonMediaState& state, const std::string& kept) {
  {
    std::lock_guard lock(state.too_large_mu);
    state.too_large.insert(kept);
  }
  delete_kept(kept);
}

bool is_too_large(LessonMediaState& state, const std::string& kept) {
  std::lock_guard lock(state.too_large_mu);
  return state.too_large.count(kept) != 0;
}

// Runs while the caller holds the file's lock; nothing means pass it on.
std::optional<fw::HttpAnswer> answer_kept(LessonMediaState& state, const MediaClient* media, const LessonFile& file,
                                          const std::string& kept, const std::string& root_dir,
                                          const std::optional<std::string>& range, std::string_view kind) {
  auto copy = fw::rt::blocking([kept] { return read_kept(kept); });
  std::optional<Kept> fallback;
  if (copy && *copy) {
    if (fresh((*copy)->modified, std::chrono::system_clock::now()))
      return answer_from_whole(std::move((*copy)->bytes), kind, range);
    fallback = std::move(**copy);
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(state.disk->mu);
    generation = state.disk->generation;
  }
  DownloadOutcome got = download(media, file);
  switch (got.kind) {
    case Got::Bytes: {
      bool trim_now;
      {
        std::lock_guard lock(state.count_mu);
        std::uint64_t n = state.count + 1;
        state.count = n < kStoresPerTrim ? n : 0;
        trim_now = n >= kStoresPerTrim;
      }
      // The job reads the bytes while this task waits for it.
      const std::string& bytes = got.bytes;
      (void)fw::rt::blocking([&bytes, kept, root_dir, disk = state.disk, generation, trim_now] {
        std::lock_guard lock(disk->mu);
        if (disk->generation != generation) return;  // the store was emptied meanwhile
        if (!write_kept(kept, bytes) && trim_now) trim(root_dir, kKeepFiles);
      });
      return answer_from_whole(std::move(got.bytes), kind, range);
    }
    case Got::TooLarge:
      mark_too_large(state, kept);
      return std::nullopt;
    case Got::Status:
      if (got.status == 404 || got.status == 410) {
        delete_kept(kept);
        return status_only(got.status);
      }
      if (fallback) return answer_from_whole(std::move(fallback->bytes), kind, range);
      return status_only(got.status);
    case Got::Failed:
      break;
  }
  if (fallback) return answer_from_whole(std::move(fallback->bytes), kind, range);
  return status_only(502);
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

std::optional<fw::HttpAnswer> answer_file(LessonMediaState& state, const std::optional<std::string>& root_dir,
                                          const MediaClient* media, const fw::SchemeRequest& request,
                                          const StartStream& start) {
  if (request.method != "GET") return status_only(405);
  Target target = split_address(request.url);
  auto file = lesson_file(target.path);
  if (!file) return status_only(404);
  const auto range = admitted_range(request);
  const std::string_view kind = content_type(file->rest);
  const bool whole = target.query && *target.query == "whole";
  auto pass_on = [&] { return passed_on(media, *file, range, whole, kind, start); };

  if (!root_dir) return pass_on();
  const std::string kept = file->kept_at(*root_dir);
  if (is_too_large(state, kept)) return pass_on();

  std::shared_ptr<std::mutex> file_lock;
  {
    std::lock_guard lock(state.locks_mu);
    auto& entry = state.locks[kept];
    if (!entry) entry = std::make_shared<std::mutex>();
    file_lock = entry;
  }
  std::optional<fw::HttpAnswer> result;
  {
    std::lock_guard held(*file_lock);
    if (!is_too_large(state, kept)) result = answer_kept(state, media, *file, kept, *root_dir, range, kind);
  }
  file_lock.reset();
  {
    std::lock_guard lock(state.locks_mu);
    auto it = state.locks.find(kept);
    if (it != state.locks.end() && it->second.use_count() == 1) state.locks.erase(it);
  }
  if (result) return result;
  return pass_on();
}

void start_task(std::function<void()> task) {
  fw::rt::spawn_compute([task = std::move(task)]() mutable { fw::rt::spawn(std::move(task)); });
}

void answer_request(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder) {
  start_task([app = std::move(app), request = std::move(request), responder] {
    std::optional<std::string> origin;
    if (const std::string* o = request.header("Origin")) origin = *o;
    const std::string* origin_ptr = origin ? &*origin : nullptr;
    StartStream start = [&](fw::HttpAnswer head) {
      return responder.respond_streaming(with_app_origin(std::move(head), origin_ptr));
    };
    std::optional<fw::HttpAnswer> answer;
    try {
      answer = answer_file(app.state<LessonMediaState>(), root(app), client(), request, start);
    } catch (const std::exception&) {
      // Every request gets an answer, also when answering went wrong.
      answer = status_only(502);
    }
    if (answer) responder.respond(with_app_origin(std::move(*answer), origin_ptr));
  });
}

}  // namespace kestrune::lesson_media
