#include "update/update.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/builtin_config.h"
#include "config/package_kind.h"
#include "config/peers.h"
#include "framework/runtime.h"

namespace kestrune::update {

namespace {

void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

bool write_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_whole(const std::string& path) {
  gchar* data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return std::nullopt;
  std::string out(data, len);
  g_free(data);
  return out;
}

bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Asks the endpoint through `client`.
std::optional<fw::OfferedRelease> ask(const fw::UpdateClient& client) {
  auto r = client.check();
  if (auto* offered = std::get_if<fw::OfferedRelease>(&r)) return std::move(*offered);
  return std::nullopt;
}

fw::InstallTarget target_with_folder(const Environment& env) {
  fw::InstallTarget t = env.install_target;
  if (auto folder = env.pending_folder()) t.package_dir = *folder;
  return t;
}

}  // namespace

std::string pending_file(const std::string& folder, const std::string& identifier, const std::string& version) {
  return folder + "/" + identifier + "-update-" + version;
}

bool private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700;
}

Environment environment(const fw::AppHandle& app) {
  Environment env;
  env.identifier = app.config().identifier;
  env.installed_from_deb = config::installed_from_deb();
  const std::string current = app.package_info().version.to_string();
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
    return folder;
  };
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
  if (pending.installing.load()) return;
  auto built = env.client(std::nullopt);
  auto* client = std::get_if<fw::UpdateClient>(&built);
  if (!client) return;
  auto checked = client->check();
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
    entry = pending.downloaded;
  }
  struct stat st {};
  if (entry && entry->first == release.version && ::lstat(entry->second.c_str(), &st) == 0) return;

  auto downloaded = client->download(release);
  auto* bytes = std::get_if<std::string>(&downloaded);
  if (!bytes) return;
  auto folder = env.pending_folder();
  if (!folder) return;
  const std::string path = pending_file(*folder, env.identifier, release.version);
  bool written = write_file(path, *bytes);
  downloaded = std::string();
  if (!written) return;

  bool recorded = false;
  std::optional<std::pair<std::string, std::string>> previous;
  {
    std::lock_guard lock(pending.mu);
    // An install that began meanwhile took the pending update: it stands.
    if (!pending.installing.load()) {
      previous = std::exchange(pending.downloaded, std::make_pair(release.version, path));
      recorded = true;
    }
  }
  if (!recorded) {
    remove_file(path);
    return;
  }
  if (previous && !same_path(previous->second, path)) remove_file(previous->second);
}

void fetch_once(const fw::AppHandle& app) { fetch_once_in(app.state<PendingUpdate>(), environment(app)); }

void fetch_in_background(const fw::AppHandle& app) {
  if (config::installed_from_deb()) return;
  try {
    std::thread([app] {
      run_update_loop([&app] { fetch_once(app); }, [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to start the update thread: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

void install_pending_in(PendingUpdate& pending, const Environment& env) {
  if (pending.installing.exchange(true)) return;
  std::optional<std::pair<std::string, std::string>> entry;
  {
    std::lock_guard lock(pending.mu);
    entry = std::exchange(pending.downloaded, std::nullopt);
  }
  if (!entry) return;
  const auto& [version, path] = *entry;
  auto built = env.client(std::chrono::milliseconds(kExitAskLimit));
  auto* client = std::get_if<fw::UpdateClient>(&built);
  std::optional<fw::OfferedRelease> offered;
  if (client) offered = ask(*client);
  if (!offered || offered->version != version) {
    remove_file(path);
    return;
  }
  auto bytes = read_whole(path);
  remove_file(path);
  if (!bytes) return;
  if (auto err = client->install(*offered, *bytes, target_with_folder(env))) {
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
  auto give_up = [&pending](std::string text) {
    pending.installing.store(false);
    return fw::Outcome::fail(std::move(text));
  };
  auto built = env.client(std::nullopt);
  auto* client = std::get_if<fw::UpdateClient>(&built);
  if (!client) return give_up(kNoUpdate);
  auto offered = ask(*client);
  if (!offered || offered->version != version) return give_up(kNoUpdate);
  auto downloaded = client->download(*offered);
  if (auto* e = std::get_if<fw::UpdateError>(&downloaded)) return give_up(e->text);
  {
    std::lock_guard lock(pending.mu);
    if (auto entry = std::exchange(pending.downloaded, std::nullopt)) remove_file(entry->second);
  }
  if (auto err = client->install(*offered, std::get<std::string>(downloaded), target_with_folder(env))) {
    pending.installing.store(false);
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
  return fw::Outcome::ok(offered ? fw::Json(offered->version) : fw::Json(nullptr));
}

fw::Outcome ready_update(const fw::AppHandle& app, PendingUpdate& pending) {
  if (config::installed_from_deb()) return update_version(app);
  std::lock_guard lock(pending.mu);
  return fw::Outcome::ok(pending.downloaded ? fw::Json(pending.downloaded->first) : fw::Json(nullptr));
}

}  // namespace kestrune::update
