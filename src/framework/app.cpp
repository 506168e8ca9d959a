/*
 * Runs the framework's application core on GTK and WebKit. `Builder` collects components, state,
 * scheme handlers and hooks into one shared `AppCore`. `build` decides how rendering works, starts
 * the toolkit, creates the persistent web context and initializes the components. `App::run`
 * queues window creation, the setup step and the Ready event, then enters the main loop.
 * `AppHandle` is a small handle over the same core for windows, state, folders, events and
 * exiting. Exits go through `handle_exit_request` and `finish_process`, which clean up, may spawn
 * a restart and end with `_exit`.
 */
#include <gio/gio.h>
#include <spawn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/detail.h"
#include "framework/milestones.h"

namespace fw {

using detail::AppCore;

namespace detail {

// The function is moved to the heap so it outlives the caller. GLib runs it once on the default
// main context at default priority, then the destroy callback frees it.
void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The file holds each argument followed by a NUL. Splitting on NUL, and keeping a last piece that
// has no terminator, gives the argument list: "app\0--x\0" becomes {"app", "--x"}. An unreadable
// file gives an empty list.
std::vector<std::string> read_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) args.emplace_back(all.substr(start));
  return args;
}

namespace {

void run_cleanup(AppCore& core) {
  // Components first: the single-instance name must be free before a
  // restarted copy looks for it.
  for (auto it = core.plugins.rbegin(); it != core.plugins.rend(); ++it) (*it)->cleanup();
  std::fflush(stdout);
  std::fflush(stderr);
}

void spawn_restart(AppCore& core) {
  std::vector<std::string> args{core.restart_exe};
  // The first argument becomes the restart target and the rest are passed on unchanged.
  for (std::size_t i = 1; i < core.argv.size(); ++i) args.push_back(core.argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // The new copy decides its own drawing switches: it gets the user's
  // environment, not the one this copy made for itself.
  std::vector<std::string> env = child_environment();
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, core.restart_exe.c_str(), nullptr, nullptr, cargs.data(), cenv.data());
  // A failed spawn is only logged, and the exiting copy still ends with status 0.
  if (rc != 0) std::fprintf(stderr, "restart: could not start %s: %s\n", core.restart_exe.c_str(), std::strerror(rc));
}

[[noreturn]] void finish_process(AppCore& core, int code) {
  run_cleanup(core);
  if (core.restart_requested.load()) {
    spawn_restart(core);
    std::fflush(stderr);
    _exit(0);
  }
  // Detached threads of the runtime and the watchers outlive main: end the
  // process without running static destructors under them.
  _exit(code);
}

}  // namespace

// The run hook first sees ExitRequested and may prevent the exit. `exit_started` is tested here
// and claimed again below, so at most one request goes on to the Exit event and the process end,
// and later requests are ignored.
void handle_exit_request(const std::shared_ptr<AppCore>& core, std::optional<int> code) {
  if (core->exit_started.load()) return;
  AppHandle app(core);
  RunEvent ev{RunEvent::Kind::ExitRequested, code};
  if (core->on_run) core->on_run(app, ev);
  if (ev.exit_prevented()) return;
  // Catches a request that got past the first test while the hook was running.
  if (core->exit_started.exchange(true)) return;
  RunEvent exit_ev{RunEvent::Kind::Exit, std::nullopt};
  if (core->on_run) core->on_run(app, exit_ev);
  int status = code.value_or(0);
  // A restart always ends this copy with 0, whatever code was asked for.
  if (core->restart_requested.load()) status = 0;
  finish_process(*core, status);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Version

std::optional<Version> Version::parse(std::string_view text) {
  // A number is digits only, with no leading zero unless it is exactly "0". The guard stops before
  // `v * 10 + 9` could pass 64 bits.
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  // An identifier is one or more non-empty dot-separated parts of ASCII letters, digits and '-'.
  // "rc.1" passes, while "rc..1" and "rc." fail on an empty part.
  auto ident_ok = [](std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
      auto dot = s.find('.', start);
      auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (part.empty()) return false;
      for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return true;
  };
  Version v;
  // Build metadata is split off first so that a '-' inside it is not taken for a pre-release.
  // "1.2.3-rc.1+b-7" gives build "b-7" and pre "rc.1".
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!ident_ok(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  // The first '-' starts the pre-release, so "1.2.3-a-b" has pre "a-b".
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!ident_ok(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)), c = number(text.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Build metadata never takes part in the comparison.
int compare(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // When only one side has a pre-release, that side ranks lower: 1.0.0-rc < 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  return compare_identifiers(a.pre, b.pre);
}

// Numeric parts compare by length and then by text, so "9" < "10". A numeric part ranks below an
// alphanumeric one, so "1" < "a". When all shared parts are equal, fewer parts ranks lower, so
// "rc" < "rc.1".
int compare_identifiers(std::string_view x, std::string_view y) {
  auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
  for (;;) {
    auto dx = x.find('.'), dy = y.find('.');
    auto px = x.substr(0, dx), py = y.substr(0, dy);
    bool nx = px.find_first_not_of("0123456789") == std::string_view::npos;
    bool ny = py.find_first_not_of("0123456789") == std::string_view::npos;
    int c;
    if (nx && ny)
      c = px.size() != py.size() ? cmp(px.size(), py.size()) : cmp(px.compare(py), 0);
    else if (nx != ny)
      c = nx ? -1 : 1;
    else
      c = cmp(px.compare(py), 0);
    if (c) return c;
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return cmp(dx != std::string_view::npos, dy != std::string_view::npos);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

// ---------------------------------------------------------------------------
// AppHandle

const AppConfig& AppHandle::config() const { return core_->ctx.config; }
const PackageInfo& AppHandle::package_info() const { return core_->ctx.package; }
std::optional<Icon> AppHandle::default_window_icon() const { return core_->ctx.default_window_icon; }

// Gives a handle only when the core finds the window right now, and the `Window` keeps just the
// label.
std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!core_ || !core_->find_window(label)) return std::nullopt;
  return Window(*this, label);
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> out;
  std::lock_guard lock(core_->windows_mu);
  // Windows already destroyed but still in the map are left out.
  for (auto& [label, w] : core_->windows)
    if (!w->destroyed) out.push_back(label);
  return out;
}

std::shared_ptr<void> AppHandle::find_state(std::type_index t) const {
  std::shared_lock lock(core_->states_mu);
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}

void AppHandle::add_state(std::type_index t, std::shared_ptr<void> v, const char* name) const {
  std::unique_lock lock(core_->states_mu);
  // Registering the same type twice ends the process with 101, as asking for an unregistered type
  // does below.
  if (!core_->states.emplace(t, std::move(v)).second) {
    std::fprintf(stderr, "state for type '%s' is already managed\n", name);
    std::fflush(stderr);
    _exit(101);
  }
}

void AppHandle::missing_state(const char* name) {
  std::fprintf(stderr, "state not managed for type '%s'\n", name);
  std::fflush(stderr);
  _exit(101);
}

static std::string join_dir(const char* base, const std::string& id) { return std::string(base) + "/" + id; }

// The variable counts only when it holds an absolute path. Otherwise the folder comes from HOME,
// then from the user's passwd entry, and with neither there is none. With XDG_CONFIG_HOME unset
// and HOME=/home/u, the result is "/home/u/.config".
std::optional<std::string> detail::user_base_folder(const char* var, const char* home_subdir) {
  const char* v = std::getenv(var);
  if (v && g_path_is_absolute(v)) return std::string(v);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` may answer -1, in which case the buffer falls back to 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return home + "/" + home_subdir;
}

std::optional<std::string> AppHandle::app_config_dir() const {
  auto base = detail::user_base_folder("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return join_dir(base->c_str(), config().identifier);
}
std::optional<std::string> AppHandle::app_cache_dir() const {
  auto base = detail::user_base_folder("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return join_dir(base->c_str(), config().identifier);
}
std::string AppHandle::app_data_dir() const { return join_dir(g_get_user_data_dir(), config().identifier); }
std::optional<std::string> AppHandle::download_dir() const {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!d || !*d) return std::nullopt;
  return std::string(d);
}
std::string AppHandle::temp_dir() const { return g_get_tmp_dir(); }

void AppHandle::post(std::function<void()> fn) const { detail::post_main(std::move(fn)); }

bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }

void AppHandle::exit(int code) const {
  auto core = core_;
  // Before `run` there is no loop to post to, so the process ends at once without any run events,
  // and `finish_process` never returns.
  if (!core->running) detail::finish_process(*core, code);
  detail::post_main([core, code] { detail::handle_exit_request(core, code); });
}

void AppHandle::restart() const {
  core_->restart_requested.store(true);
  // `handle_exit_request` turns this code into 0 because a restart was requested.
  exit(detail::kRestartExitCode);
}

std::uint64_t AppHandle::listen(const std::string& event, EventCallback cb) const {
  std::lock_guard lock(core_->listeners_mu);
  // Ids rise from `next_listener` and are never handed out again.
  auto id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(event, std::move(cb)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->listeners_mu);
  core_->listeners.erase(id);
}

void AppHandle::emit(const std::string& event, const std::string& payload) const {
  // Matching callbacks are copied under the lock and called after it is released, so a callback
  // may listen, unlisten or emit without deadlocking. A listener removed during an emit may still
  // be called once.
  std::vector<EventCallback> targets;
  {
    std::lock_guard lock(core_->listeners_mu);
    for (auto& [id, l] : core_->listeners)
      if (l.first == event) targets.push_back(l.second);
  }
  // Callbacks run on the thread that emits.
  for (auto& cb : targets) cb(payload);
}

// Skips the ExitRequested and Exit events.
void AppHandle::cleanup_and_exit(int code) const { detail::finish_process(*core_, code); }

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() : core_(std::make_shared<AppCore>()) {}

Builder& Builder::plugin(std::shared_ptr<Plugin> p) {
  // A component whose name is present already replaces the earlier one.
  for (auto& existing : core_->plugins) {
    // The replacement takes the earlier component's position, which fixes its place in
    // initialization and cleanup order.
    if (existing->name() == p->name()) {
      existing = std::move(p);
      return *this;
    }
  }
  core_->plugins.push_back(std::move(p));
  return *this;
}

void Builder::add_state(std::type_index t, std::shared_ptr<void> v, const char* name) {
  AppHandle(core_).add_state(t, std::move(v), name);
}

Builder& Builder::add_scheme_handler(std::string scheme, SchemeHandler handler) {
  core_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  core_->setup = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  core_->on_window_event = std::move(fn);
  return *this;
}
Builder& Builder::on_web_view_permission(PermissionFn fn) {
  core_->on_permission = std::move(fn);
  return *this;
}
Builder& Builder::invoke_handler(InvokeFn fn) {
  core_->invoke = std::move(fn);
  return *this;
}

std::vector<std::string> process_args() { return detail::read_process_args(); }

std::string restart_target(const std::string& exe, const char* appimage, const std::string& temp_dir) {
  if (appimage) {
    std::string mount_prefix = temp_dir + "/.mount_";
    // An executable inside a "<temp>/.mount_" folder, with APPIMAGE set, restarts through the
    // APPIMAGE file. For example, exe "/tmp/.mount_x/usr/bin/app" with APPIMAGE
    // "/home/u/a.AppImage" gives the latter.
    if (exe.rfind(mount_prefix, 0) == 0) return appimage;
  }
  return exe;
}

std::variant<App, std::string> Builder::build(Context context) {
  auto core = core_;
  core->ctx = std::move(context);
  // Recorded so `on_main_thread` can compare against it.
  core->main_thread = std::this_thread::get_id();

  // How web views draw on this machine; its environment part must be in
  // place before the toolkit, WebKit or any thread starts.
  core->render = decide_render_policy(MachineView::current());
  apply_render_environment(core->render);
  milestones::reach("render policy decided");

  // No application identifier is handed to the toolkit: only the
  // single-instance component decides whether two copies merge.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    // Returned as the error alternative; nothing after this point runs.
    return std::string("cannot open display: ") + (display ? display : "");
  }
  milestones::reach("toolkit ready");
  const auto& cfg = core->ctx.config;
  if (!core->ctx.package.package_name.empty()) g_set_prgname(core->ctx.package.package_name.c_str());
  g_set_application_name(cfg.product_name.c_str());

  // Web data lives in the application's own per-user folders and survives
  // from run to run.
  AppHandle handle(core);
  std::string data_dir = handle.app_data_dir();
  std::optional<std::string> cache_dir = handle.app_cache_dir();
  // Without a cache folder, no base cache directory is given and WebKit chooses its own.
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                      cache_dir ? cache_dir->c_str() : nullptr, nullptr);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  std::string cookie_file = data_dir + "/cookies.sqlite";
  // Cookies go to an SQLite file in the data folder, so signed-in sessions survive restarts.
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  core->web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  // Schemes are registered on this context before any web view exists.
  detail::register_schemes(core);
  milestones::reach("web context made, schemes registered");

  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  core->exe_path = exe ? exe : "";
  g_free(exe);
  core->restart_exe = restart_target(core->exe_path, g_getenv("APPIMAGE"), handle.temp_dir());
  core->argv = detail::read_process_args();

  // Components start in the order they were added, each with its own entry from `cfg.plugins` or a
  // null Json. The first error ends `build` with that message, and the components after it are
  // never initialized.
  for (auto& p : core->plugins) {
    const Json* settings = nullptr;
    if (cfg.plugins.is_object()) {
      auto it = cfg.plugins.find(p->name());
      if (it != cfg.plugins.end()) settings = &*it;
    }
    static const Json null_json;
    if (auto err = p->initialize(handle, settings ? *settings : null_json)) return *err;
    if (milestones::recording()) milestones::reach(("component ready: " + p->name()).c_str());
  }
  return App(core);
}

void App::run(RunEventFn on_run_event) {
  auto core = handle_.core();
  core->on_run = std::move(on_run_event);
  // From here on `exit` posts a request to the loop instead of ending the process directly.
  core->running = true;
  detail::post_main([core] {
    milestones::reach("event loop running");
    AppHandle app(core);
    // Windows of the table marked for creation come first.
    for (const auto& w : core->ctx.config.windows) {
      if (!w.create) continue;
      auto r = WindowBuilder(app, w).build();
      if (auto* err = std::get_if<std::string>(&r)) {
        std::fprintf(stderr, "Failed to setup app: error encountered while creating window: %s\n", err->c_str());
        std::fflush(stderr);
        _exit(101);
      }
    }
    if (core->setup) {
      App self(core);
      // Moved out and cleared so the setup step runs once.
      auto setup = std::move(core->setup);
      core->setup = nullptr;
      if (auto err = setup(self)) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", err->c_str());
        std::fflush(stderr);
        _exit(101);
      }
      milestones::reach("setup step done");
    }
    RunEvent ready{RunEvent::Kind::Ready, std::nullopt};
    // Ready comes only after the table windows and the setup step.
    if (core->on_run) core->on_run(app, ready);
  });
  gtk_main();
  // The loop only ends through an exit request; end the same way if it ever
  // returns on its own.
  detail::finish_process(*core, 0);
}

}  // namespace fw
