// Signed self-updates: the update thread that keeps a verified newer release
// as the pending update, the install at exit, and the update commands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "framework/app.h"
#include "framework/outcome.h"
#include "framework/updater.h"

namespace kestrune::update {

struct PendingUpdate {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> downloaded;  // version, file path
  std::atomic<bool> installing{false};
};

// Seconds from the end of one update pass to the start of the next.
inline constexpr std::chrono::seconds kPassInterval{21600};
// How long the exit waits for the endpoint's answer.
inline constexpr std::chrono::seconds kExitAskLimit{5};

inline constexpr const char* kNoUpdate = "no update";
inline constexpr const char* kAlreadyInstalling = "An update is already being installed.";

// What the update operations take from the application. `environment(app)`
// makes the real one; tests make their own against loopback servers.
struct Environment {
  // An update client, with a request time-out when one is given.
  std::function<std::variant<fw::UpdateClient, std::string>(std::optional<std::chrono::milliseconds>)> client;
  // The private folder of the pending update, made when missing; nothing
  // when it cannot be made or is not safe to use. Releases are downloaded
  // into it and installed from it.
  std::function<std::optional<std::string>()> pending_folder;
  std::string identifier;  // names the pending update file
  fw::InstallTarget install_target;
  bool installed_from_deb = false;
};

Environment environment(const fw::AppHandle& app);

// The pending update file's path for a version.
std::string pending_file(const std::string& folder, const std::string& identifier, const std::string& version);

// Makes `path` a folder only this user can use (0700), or checks that an
// existing one is such a folder: not a link, owned by this user, mode 0700.
bool private_folder(const std::string& path);

// The update thread's body: a pass, then `sleep` for the interval counted
// from the pass's end, for ever (until `sleep` throws).
void run_update_loop(const std::function<void()>& pass, const std::function<void(std::chrono::seconds)>& sleep);

// One update pass; every failure ends it silently.
void fetch_once(const fw::AppHandle& app);
void fetch_once_in(PendingUpdate& pending, const Environment& env);

// The release newer than the running version that the endpoint offers now;
// nothing when none is offered or asking fails.
std::optional<fw::OfferedRelease> newer(const Environment& env, std::optional<std::chrono::milliseconds> timeout);

// Starts the update thread (unless this copy came from a .deb package). Its
// first pass waits until `not_before` is ready (a broken promise counts), for
// at most kFirstPassWait: a pass loads the HTTP and TLS libraries and makes
// a TLS connection, work that need not compete with the first page. An
// invalid future does not wait.
void fetch_in_background(const fw::AppHandle& app, std::shared_future<void> not_before = {});

// The longest the first pass waits for `not_before`.
inline constexpr std::chrono::seconds kFirstPassWait{5};
void install_pending(const fw::AppHandle& app);
void install_pending_in(PendingUpdate& pending, const Environment& env);

fw::Outcome update_version(const fw::AppHandle& app);
fw::Outcome ready_update(const fw::AppHandle& app, PendingUpdate& pending);
fw::Outcome install_update(const fw::AppHandle& app, PendingUpdate& pending, const std::string& version);

// `install_update` with its surroundings given: `restart` on success,
// `start_pass` after a failed install. A success answers with neither a
// value nor an error: the call stays open while the program restarts.
fw::Outcome install_update_in(PendingUpdate& pending, const Environment& env, const std::string& version,
                           const std::function<void()>& restart, const std::function<void()>& start_pass);

}  // namespace kestrune::update
