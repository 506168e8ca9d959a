/*
 * Keeps a verified newer release downloaded as the pending update, and installs either that file
 * at exit or a fresh download on request. `environment` gathers the hooks (client factory, pending
 * folder, install target) that the `_in` functions take. The background thread runs
 * `fetch_once_in` every interval, recording (version, path) in `PendingUpdate::downloaded` under
 * `mu`; the install functions take that entry out. The `installing` flag is set by an install and
 * checked by a pass both before it starts and before it records a download, so a pass never hands
 * over a file once an install has begun.
 */
#include "update/update.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/builtin_config.h"
#include "config/package_kind.h"
#include "config/peers.h"
#include "framework/files.h"
#include "framework/runtime.h"

namespace kestrune::update {

namespace {

// The result is ignored: a file already gone, or one that cannot be removed, passes silently.
void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

// Whether `path` is a regular file that can be opened for reading (a link
// standing there is not followed).
bool readable_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO at the path from stalling the open, and fstat checks the object
  // actually opened rather than whatever the name points to later.
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_path(const std::string& a, const std::string& b) {
  // A purely lexical comparison: "a/./b" matches "a/b", but two names that reach one file through
  // a link do not.
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Asks the endpoint through `client`.
std::optional<fw::OfferedRelease> ask(const fw::UpdateClient& client) {
  auto r = client.check();
  // Nothing offered and an error both become nullopt, so callers cannot tell them apart.
  if (auto* offered = std::get_if<fw::OfferedRelease>(&r)) return std::move(*offered);
  return std::nullopt;
}

}  // namespace

std::string pending_file(const std::string& folder, const std::string& identifier, const std::string& version) {
  // Example: folder "/c/updates", identifier "app" and version "1.2.0" give
  // "/c/updates/app-update-1.2.0".
  return folder + "/" + identifier + "-update-" + version;
}

bool private_folder(const std::string& path) {
  // Only whether a descriptor came back counts; it is not kept.
  return std::holds_alternative<fw::Fd>(fw::open_private_folder(path));
}

Environment environment(const fw::AppHandle& app) {
  Environment env;
  env.identifier = app.config().identifier;
  env.installed_from_deb = config::installed_from_deb();
  const std::string current = app.package_info().version.to_string();
  // A missing updater is reported on each client request, not when the environment is built.
  auto settings = app.try_state<fw::UpdaterSettings>();
  env.client = [settings, current](std::optional<std::chrono::milliseconds> timeout)
      -> std::variant<fw::UpdateClient, std::string> {
    if (!settings) return std::string("the updater is not set up");
    fw::UpdateClientOptions o;
    o.settings = *settings;
    o.current_version = current;
    o.kind_name = std::string(config::package_kind());
    o.timeout = timeout;
    o.ca_file = config::peers().ca_file;
    return fw::UpdateClient::build(std::move(o));
  };
  const std::optional<std::string> cache = app.app_cache_dir();
  env.pending_folder = [cache]() -> std::optional<std::string> {
    if (!cache || cache->empty() || g_mkdir_with_parents(cache->c_str(), 0700) != 0) return std::nullopt;
    std::string folder = *cache + "/updates";
    if (!private_folder(folder)) return std::nullopt;
    // Downloads cut off when an earlier run ended are of no use: cleared
    // once, before this process begins a download of its own.
    static std::once_flag cleared;
    // The flag is static, so the clearing runs once per process however many environments are
    // built.
    std::call_once(cleared, [&folder] { fw::remove_partial_downloads(folder); });
    return folder;
  };
  // The running executable's resolved path, or empty when the link cannot be read.
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  env.install_target.exe = exe ? exe : "";
  g_free(exe);
  if (const char* a = std::getenv("APPIMAGE")) env.install_target.appimage = a;
  env.install_target.temp_dir = app.temp_dir();
  return env;
}

void run_update_loop(const std::function<void()>& pass, const std::function<void(std::chrono::seconds)>& sleep) {
  for (;;) {
    pass();
    sleep(kPassInterval);
  }
}

std::optional<fw::OfferedRelease> newer(const Environment& env, std::optional<std::chrono::milliseconds> timeout) {
  auto client = env.client(timeout);
  if (auto* c = std::get_if<fw::UpdateClient>(&client)) return ask(*c);
  return std::nullopt;
}

void fetch_once_in(PendingUpdate& pending, const Environment& env) {
  // An install has claimed the pending update; a download now would only compete with it.
  if (pending.installing.load()) return;
  auto built = env.client(std::nullopt);
  auto* client = std::get_if<fw::UpdateClient>(&built);
  if (!client) return;
  auto checked = client->check();
  // A failed check keeps the current pending file; only an answer of nothing offered drops it.
  if (std::holds_alternative<fw::UpdateError>(checked)) return;
  if (std::holds_alternative<fw::NothingOffered>(checked)) {
    std::lock_guard lock(pending.mu);
    if (auto entry = std::exchange(pending.downloaded, std::nullopt)) remove_file(entry->second);
    return;
  }
  const auto& release = std::get<fw::OfferedRelease>(checked);
  std::optional<std::pair<std::string, std::string>> entry;
  {
    std::lock_guard lock(pending.mu);
    // Copied out so the lock is not held during network work.
    entry = pending.downloaded;
  }
  struct stat st {};
  // The same version is already recorded and something still stands at its path: nothing to fetch.
  // Example: entry ("1.3.0", P), offered 1.3.0, P present, so the pass returns.
  if (entry && entry->first == release.version && ::lstat(entry->second.c_str(), &st) == 0) return;

  auto folder = env.pending_folder();
  if (!folder) return;
  auto downloaded = client->download(release, *folder);
  auto* file = std::get_if<std::string>(&downloaded);
  if (!file) return;
  // The verified file takes the pending name in one step: that name never
  // holds a partly written release, and a link standing there is replaced,
  // not followed.
  const std::string path = pending_file(*folder, env.identifier, release.version);
  // On failure the downloaded file is removed and the earlier entry is kept.
  if (::rename(file->c_str(), path.c_str()) != 0) {
    remove_file(*file);
    return;
  }

  bool recorded = false;
  std::optional<std::pair<std::string, std::string>> previous;
  {
    std::lock_guard lock(pending.mu);
    // An install that began meanwhile took the pending update: it stands.
    if (!pending.installing.load()) {
      // Checked again under `mu`: an install sets the flag before it locks, so if it is still
      // clear here, any install starting later will find this entry.
      previous = std::exchange(pending.downloaded, std::make_pair(release.version, path));
      recorded = true;
    }
  }
  if (!recorded) {
    // The install that began meanwhile never learns of this file.
    remove_file(path);
    return;
  }
  // When the previous entry had the same version, its path equals the new one and the rename
  // already replaced it; removing it would delete the new release.
  if (previous && !same_path(previous->second, path)) remove_file(previous->second);
}

void fetch_once(const fw::AppHandle& app) { fetch_once_in(app.state<PendingUpdate>(), environment(app)); }

void fetch_in_background(const fw::AppHandle& app, std::shared_future<void> not_before) {
  if (config::installed_from_deb()) return;
  try {
    std::thread([app, not_before = std::move(not_before)] {
      // Returns when the future is ready or after kFirstPassWait, whichever comes first.
      if (not_before.valid()) not_before.wait_for(kFirstPassWait);
      run_update_loop([&app] { fetch_once(app); }, [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to start the update thread: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

void install_pending_in(PendingUpdate& pending, const Environment& env) {
  // The flag is never cleared here, so after this call every later pass returns at once and
  // `install_update_in` fails with kAlreadyInstalling.
  if (pending.installing.exchange(true)) return;
  std::optional<std::pair<std::string, std::string>> entry;
  {
    std::lock_guard lock(pending.mu);
    entry = std::exchange(pending.downloaded, std::nullopt);
  }
  if (!entry) return;
  const auto& [version, path] = *entry;
  // Exit waits at most kExitAskLimit for the endpoint's answer.
  auto built = env.client(std::chrono::milliseconds(kExitAskLimit));
  auto* client = std::get_if<fw::UpdateClient>(&built);
  std::optional<fw::OfferedRelease> offered;
  if (client) offered = ask(*client);
  // Installed only while the endpoint still offers the same version. Example: pending "1.3.0",
  // offered "1.4.0": the file is deleted and nothing is installed.
  if (!offered || offered->version != version) {
    remove_file(path);
    return;
  }
  // Refuses a link or anything other than a regular file at the pending name.
  if (!readable_file(path)) {
    remove_file(path);
    return;
  }
  // The install step moves the file away from its pending name before it
  // installs and deletes it when it ends: no pending update file is left.
  if (auto err = client->install(*offered, path, env.install_target)) {
    std::fprintf(stderr, "update %s was not installed: %s\n", version.c_str(), err->c_str());
    std::fflush(stderr);
  }
}

void install_pending(const fw::AppHandle& app) { install_pending_in(app.state<PendingUpdate>(), environment(app)); }

fw::Outcome install_update_in(PendingUpdate& pending, const Environment& env, const std::string& version,
                           const std::function<void()>& restart, const std::function<void()>& start_pass) {
  // One install at a time: a second call while one runs neither downloads
  // nor installs.
  if (pending.installing.exchange(true)) return fw::Outcome::fail(kAlreadyInstalling);
  // Clears the flag so later passes and installs can run again.
  auto give_up = [&pending](std::string text) {
    pending.installing.store(false);
    return fw::Outcome::fail(std::move(text));
  };
  auto built = env.client(std::nullopt);
  auto* client = std::get_if<fw::UpdateClient>(&built);
  if (!client) return give_up(kNoUpdate);
  auto offered = ask(*client);
  if (!offered || offered->version != version) return give_up(kNoUpdate);
  auto folder = env.pending_folder();
  if (!folder) return give_up("failed to create temporary directory");
  // A fresh download is used even when a pending file exists.
  auto downloaded = client->download(*offered, *folder);
  if (auto* e = std::get_if<fw::UpdateError>(&downloaded)) return give_up(e->text);
  {
    std::lock_guard lock(pending.mu);
    // The older pending file is dropped before the install begins.
    if (auto entry = std::exchange(pending.downloaded, std::nullopt)) remove_file(entry->second);
  }
  if (auto err = client->install(*offered, std::get<std::string>(downloaded), env.install_target)) {
    pending.installing.store(false);
    // The flag is cleared first; otherwise the new pass would stop at its first check.
    start_pass();
    return fw::Outcome::fail(*err);
  }
  restart();
  return fw::Outcome{};
}

fw::Outcome install_update(const fw::AppHandle& app, PendingUpdate& pending, const std::string& version) {
  return install_update_in(
      pending, environment(app), version, [app] { app.restart(); },
      [app] { fw::rt::spawn([app] { fetch_once(app); }); });
}

fw::Outcome update_version(const fw::AppHandle& app) {
  auto offered = newer(environment(app), std::nullopt);
  // Answers with the offered version string, or JSON null when none is offered.
  return fw::Outcome::ok(offered ? fw::Json(offered->version) : fw::Json(nullptr));
}

fw::Outcome ready_update(const fw::AppHandle& app, PendingUpdate& pending) {
  // A .deb copy never downloads a pending update, so the endpoint is asked directly.
  if (config::installed_from_deb()) return update_version(app);
  std::lock_guard lock(pending.mu);
  // Read under `mu`, so the version shown matches the recorded file.
  return fw::Outcome::ok(pending.downloaded ? fw::Json(pending.downloaded->first) : fw::Json(nullptr));
}

}  // namespace kestrune::update
