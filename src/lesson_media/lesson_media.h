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
#include "framework/http_driver.h"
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
// Nothing when it is missing, is not a regular file once open (a FIFO or a
// device counts as no copy and is not waited for), or is larger than
// kStoreLimit (checked before it is read, and again as it grows while read).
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
// shares its session (connections, TLS sessions, DNS answers) and its
// driver, the one thread on which every exchange with the back end runs.
struct MediaClient {
  std::string origin;  // "https://" host, no trailing '/'
  fw::http::Options options;
  std::shared_ptr<fw::http::Driver> driver;
};
// The process-wide client, built on first use from the built-in peers;
// nothing when it cannot be built (the request is then answered 502).
const MediaClient* client();
MediaClient make_client(std::string origin, std::string extra_ca_file);

// Starts a streamed answer for a passed-on object; the head already carries
// the origin headers.
using StartStream = std::function<std::shared_ptr<fw::BodyWriter>(fw::HttpAnswer head)>;
// Takes a request's answer, or nothing when it was streamed through the
// StartStream or the page gave it up.
using Answered = std::function<void(std::optional<fw::HttpAnswer>)>;

// Connections to the back end at once. Enough that a page's burst of
// pictures and a few open streams (each holds its connection while its
// reader pauses) never hold up a small picture for long; beyond it
// exchanges wait in order for a connection. Each costs a descriptor, a TLS
// session (some 50 KiB) and libcurl's buffers; idle ones are kept for reuse.
inline constexpr std::size_t kBackEndConnections = 16;
// Threads that read and write kept copies (local files of at most 5 MiB,
// milliseconds each): a slow disk holds no more than these, and a burst of
// requests waits for them in order, holding no thread.
inline constexpr std::size_t kStoreWorkers = 4;
fw::rt::Pool& store_pool();

// Answers one request without holding a thread while it waits: `done` is
// called exactly once, from the store's pool or the back end's driver
// thread (from the calling thread when the answer needs no waiting, and
// for a passed-on object from the main loop when the driver's thread
// cannot start).
// The function it returns gives the request up (the page no longer wants
// it): work not begun is dropped, an exchange under way is ended, and
// `done` gets nothing. Any thread may call it, at any time.
std::function<void()> start_answer(LessonMediaState& state, const std::optional<std::string>& root,
                                   const MediaClient* media, const fw::SchemeRequest& request, StartStream start,
                                   Answered done);

// Starts a request's first step. The web view calls the handler on the main
// thread, which must not spend its time on a burst of requests: the step
// runs on a compute thread.
void start_task(std::function<void()> task);

// The scheme handler: each request answered exactly once.
void answer_request(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder);

}  // namespace kestrune::lesson_media
