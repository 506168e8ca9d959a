// Lesson audio and images: the `lessonmedia` scheme, answered from a store
// of kept copies on disk while they are fresh and from the media back end
// otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/http.h"
#include "framework/runtime.h"

namespace kestrune::lesson_media {

// ---------------------------------------------------------------------------
// Requests

// One parsed request: which object of the back end, in which folder, with
// which access token.
struct LessonFile {
  std::string rest;         // object path inside the folder, decoded
  std::string token;        // access token
  std::string_view folder;  // "lesson-audio" or "lesson-images" (fixed texts)

  // The kept copy's path under the store's root.
  std::string kept_at(const std::string& root) const;
};

// The request path as it arrives (still percent-encoded, before any '?').
// Nothing when it is not a lesson media address.
std::optional<LessonFile> lesson_file(std::string_view path);
// The lower-case ending of a path ("bin" when it has none we take).
std::string ending(std::string_view text);
std::string_view content_type(std::string_view rest);
// Adds the cross-origin headers when `origin` is one of the app's own
// page origins.
fw::HttpAnswer with_app_origin(fw::HttpAnswer answer, const std::string* origin);

// ---------------------------------------------------------------------------
// Answers from bytes held, and status answers

fw::HttpAnswer answer_from_whole(std::string bytes, std::string_view type, const std::optional<std::string>& range);
fw::HttpAnswer status_only(int code);

// ---------------------------------------------------------------------------
// The store

using Time = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t kStoreLimit = 5'242'880;  // largest object kept
inline constexpr std::chrono::seconds kFreshFor{1'209'600};  // 14 days
inline constexpr std::chrono::seconds kPartialAge{3'600};
inline constexpr std::size_t kKeepFiles = 2'000;
inline constexpr std::uint64_t kStoresPerTrim = 50;

struct Disk {
  std::mutex mu;  // the store lock
  std::uint64_t generation = 0;
};

// The lock of one kept path. Requests take it in the order they asked; a
// request waiting for it holds no thread, only its next step in `waiting`.
struct FileLock {
  bool held = false;
  std::deque<std::function<void()>> waiting;
  std::size_t users = 0;  // the holder and the waiting
};

struct LessonMediaState {
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::mutex locks_mu;
  std::map<std::string, std::shared_ptr<FileLock>> locks;  // per kept path, while a request is under way
  std::mutex too_large_mu;
  std::set<std::string> too_large;  // kept paths whose object is over the limit
  std::mutex count_mu;
  std::uint64_t count = 49;  // stores since the last trim: the first store trims

  static std::shared_ptr<LessonMediaState> make_default() { return std::make_shared<LessonMediaState>(); }
};

struct Kept {
  std::string bytes;
  Time modified;
};
struct Listed {
  std::string path;
  std::uint64_t size;
  Time modified;
};

// The store's root folder; nothing when the cache folder is unknown.
std::optional<std::string> root(const fw::AppHandle& app);
// Whether a copy stored at `modified` still answers at `now`.
bool fresh(Time modified, Time now);
// The kept file's bytes and modification time, following symbolic links.
// Nothing when it is missing or is not a regular file once open (a FIFO or
// a device counts as no copy and is not waited for).
std::optional<Kept> read_kept(const std::string& path);
// An error text on failure. Writes a new temporary file (whatever stood at
// its name is removed first, so the bytes never go through a link) and
// renames it over the kept name.
std::optional<std::string> write_kept(const std::string& path, const std::string& bytes);
// Every file under the root (a root that is a link is walked where it
// leads), sweeping temporary files older than an hour. Links below the root
// are never followed: each is listed as a file of the link's own size.
std::vector<Listed> kept_files(const std::string& root, Time now = std::chrono::system_clock::now());
// Deletes the oldest listed files beyond `keep`; a link is deleted itself,
// never what it points to.
void trim(const std::string& root, std::size_t keep, Time now = std::chrono::system_clock::now());

// The housekeeping work of the two commands, for a given root.
std::uint64_t store_bytes(const std::optional<std::string>& root);
void drop_store(LessonMediaState& state, const std::optional<std::string>& root);

// Commands; both run as tasks and never fail.
std::uint64_t lesson_media_bytes(const fw::AppHandle& app);
void drop_lesson_media(const fw::AppHandle& app);

// ---------------------------------------------------------------------------
// Answering

// The media back end and how it is reached. Every request of one client
// shares its session (connections, TLS sessions, DNS answers).
struct MediaClient {
  std::string origin;  // "https://" host, no trailing '/'
  fw::http::Options options;
};
// The process-wide client, built on first use from the built-in peers;
// nothing when it cannot be built (the request is then answered 502).
const MediaClient* client();
MediaClient make_client(std::string origin, std::string extra_ca_file);

// Starts a streamed answer for a passed-on object; the head already carries
// the origin headers.
using StartStream = std::function<std::shared_ptr<fw::BodyWriter>(fw::HttpAnswer head)>;
// Takes a request's answer, or nothing when it was streamed through the
// StartStream.
using Answered = std::function<void(std::optional<fw::HttpAnswer>)>;

// Where requests do their waiting work. Exchanges with the back end
// (downloads and passed-on answers) run at most six at a time: the number of
// connections browsers commonly open to one HTTP/1.1 host, so the back end
// sees no more from us than from a page loading the files itself, and a
// burst costs six threads and six TLS set-ups instead of one each. Reading
// kept copies (local files of at most 5 MiB, milliseconds each) runs on four
// threads of its own, so that answers from the store never wait behind
// downloads and a slow disk holds no more than four threads. Requests
// beyond that wait their turn in order without a thread. When no request gets a turn at the back end for the client's read
// time-out (every worker is held by an exchange that does not end), the
// waiting ones are answered as if the back end had not answered: from a
// stale copy, else 502.
inline constexpr std::size_t kBackEndWorkers = 6;
inline constexpr std::size_t kStoreWorkers = 4;
fw::rt::Lane& network_lane();
fw::rt::Lane& disk_lane();

// Answers one request without holding a thread while it waits: `done` is
// called exactly once, from one of the lanes' threads (or from the calling
// thread when the answer needs no waiting).
void start_answer(LessonMediaState& state, const std::optional<std::string>& root, const MediaClient* media,
                  const fw::SchemeRequest& request, StartStream start, Answered done);

// Answers one request and waits for the answer; nothing when it was streamed
// through `start`. For callers that may wait (never a lane's thread): such a
// caller reads a kept copy on its own thread.
std::optional<fw::HttpAnswer> answer_file(LessonMediaState& state, const std::optional<std::string>& root,
                                          const MediaClient* media, const fw::SchemeRequest& request,
                                          const StartStream& start);

// Starts a request's first step. The web view calls the handler on the main
// thread, which must not spend its time on a burst of requests: the step
// runs on a compute thread.
void start_task(std::function<void()> task);

// The scheme handler: each request answered exactly once.
void answer_request(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder);

}  // namespace kestrune::lesson_media
