// Lesson audio and images: the `lessonmedia` scheme, answered from a store
// of kept copies on disk while they are fresh and from the media back end
// otherwise.
#pragma once

#include <chrono>
#include <cstdint>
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

struct LessonMediaState {
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::mutex locks_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;  // per kept path, while a request is under way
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
std::optional<Kept> read_kept(const std::string& path);
// An error text on failure.
std::optional<std::string> write_kept(const std::string& path, const std::string& bytes);
// Every file under the root (links as themselves), sweeping temporary files
// older than an hour.
std::vector<Listed> kept_files(const std::string& root, Time now = std::chrono::system_clock::now());
void trim(const std::string& root, std::size_t keep, Time now = std::chrono::system_clock::now());

// The housekeeping work of the two commands, for a given root.
std::uint64_t store_bytes(const std::optional<std::string>& root);
void drop_store(LessonMediaState& state, const std::optional<std::string>& root);

// Commands; both run as tasks and never fail.
std::uint64_t lesson_media_bytes(const fw::AppHandle& app);
void drop_lesson_media(const fw::AppHandle& app);

// ---------------------------------------------------------------------------
// Answering

// The media back end and how it is reached.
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

// Answers one request. Nothing when the answer was streamed through `start`.
std::optional<fw::HttpAnswer> answer_file(LessonMediaState& state, const std::optional<std::string>& root,
                                          const MediaClient* media, const fw::SchemeRequest& request,
                                          const StartStream& start);

// Starts a request's task. The web view calls the handler on the main
// thread, which must not spend its time starting threads for a burst of
// requests: a compute thread hands the task to the runtime instead.
void start_task(std::function<void()> task);

// The scheme handler: one task per request, answered exactly once.
void answer_request(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder);

}  // namespace kestrune::lesson_media
