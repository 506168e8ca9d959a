// A small web-view application framework over GTK 3 and WebKitGTK 4.1:
// an application builder, the application handle, windows with web views
// addressed by label, custom URI schemes with asynchronous responders, the
// built-in content served from an embedded table, components, managed state
// by type, events, and run and window events.
//
// Threads: GTK and WebKit objects live on the main thread, where the event
// loop runs. Everything on `AppHandle` and `Window` may be called from any
// thread: requests are posted to the event loop and never awaited; queries
// made off the main thread wait for the main thread to answer them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/content.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace fw {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Configuration

enum class Theme { Light, Dark };

// Where a window's web view starts.
struct StartAddress {
  enum class Kind { External, App, CustomScheme };
  Kind kind = Kind::App;
  std::string value = "index.html";

  static StartAddress external(std::string url) { return {Kind::External, std::move(url)}; }
  static StartAddress app(std::string path) { return {Kind::App, std::move(path)}; }
  static StartAddress custom(std::string url) { return {Kind::CustomScheme, std::move(url)}; }
};

// One entry of the window table (the fields that mean something on Linux).
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  StartAddress url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title = "app";
  bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
  bool visible = true, decorations = true, always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  std::optional<Theme> theme;
  bool shadow = true;
  bool incognito = false;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<std::string> data_directory;
  // Scripts run in every page before its own scripts (not part of the
  // stored table; windows made in code add them).
  std::vector<std::string> initialization_scripts;
};

struct SecurityConfig {
  std::string csp;
  bool extend_policy = true;
  bool prototype_freezing = false;
  bool local_file_access = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool global_bridge_object = false;
  std::optional<std::string> gtk_app_id;
  std::string development_server;
  std::string front_end_folder;
  std::vector<std::string> icons;
  Json plugins = Json::object();  // component name -> settings
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static std::optional<Version> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Version&, const Version&) = default;
};
// Semantic-version precedence (build metadata ignored).
int compare(const Version& a, const Version& b);
// Dot-separated identifiers (a pre-release or build text): numeric ones
// compare as numbers and sort before the others; a list that is a prefix of
// a longer one sorts first.
int compare_identifiers(std::string_view x, std::string_view y);

// One monitor: its full bounds (not its work area) in physical pixels, and
// its scale factor.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image (not premultiplied), rows from the top. The pixels are
// referred to, not copied.
struct Icon {
  const std::uint8_t* rgba = nullptr;
  std::uint32_t width = 0, height = 0;
};

// Where a call through the bridge came from.
struct CallOrigin {
  bool local = false;  // the app's own content
  std::string url;     // the calling frame's origin as sent
};

// Decides which framework commands a page may call. `command` is the full
// name as sent ("plugin:window|minimize").
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  virtual bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
                      const CallOrigin& origin) const = 0;
  // Whether commands outside the framework's families are checked too.
  virtual bool checks_app_commands() const { return false; }
};

// The record the application is built from.
struct Context {
  AppConfig config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  std::shared_ptr<const CommandAuthority> authority;
  std::shared_ptr<const ContentResolver> resolver;
};

// ---------------------------------------------------------------------------
// Events

class Window;
class AppHandle;

struct WindowEvent {
  enum class Kind { Moved, Resized, CloseRequested, Destroyed, Focused, ThemeChanged, ScaleFactorChanged };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  int x = 0, y = 0;            // Moved
  int width = 0, height = 0;   // Resized (inner size, physical pixels)
  bool focused = false;        // Focused
  Theme theme = Theme::Light;  // ThemeChanged
  double scale = 1;            // ScaleFactorChanged

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Other };
  explicit RunEvent(Kind k, std::optional<int> c = std::nullopt) : kind(k), code(c) {}
  Kind kind;
  std::optional<int> code;  // ExitRequested: absent when the last window went away

  // ExitRequested only.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

enum class PermissionKind { Microphone, Camera, Geolocation, Notifications, DisplayCapture, PointerLock, Other };
enum class PermissionAnswer { Allow, Deny, Default };

// ---------------------------------------------------------------------------
// Custom URI schemes

struct SchemeRequest {
  std::string method;
  std::string url;
  Headers headers;  // names as sent
  std::string body;
  std::string window_label;  // the window whose web view asked; empty when none

  // Case-insensitive header lookup.
  const std::string* header(std::string_view name) const;
};

// The producing end of an answer whose body is handed over piece by piece.
// The web view reads it on the main thread without ever waiting for it; the
// pieces wait in a bounded buffer, and `write` blocks its (never the main)
// thread while the buffer is full.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Adds one piece, waiting while the reader is that far behind. False once
  // the reader has gone (closed, cancelled, dropped, or away for too long):
  // stop producing.
  virtual bool write(const char* data, std::size_t size) = 0;
  // Whether the reader is still there; asked while the producer itself
  // waits, so that a reader that went stops the production at once.
  virtual bool wanted() const { return true; }
  enum class Room { Taken, Full, Gone };
  // Adds one piece without ever waiting. Full: nothing was taken, and `room`
  // is called once, from any thread, when there is room again or the reader
  // has gone; it may be called while the reader's lock is held, so it must
  // only pass the news on, never write. The default waits as `write` does.
  virtual Room offer(const char* data, std::size_t size, std::function<void()> room) {
    (void)room;
    return write(data, size) ? Room::Taken : Room::Gone;
  }
  // The body is complete.
  virtual void finish() = 0;
  // The body broke off: the reader's load ends with an error. A writer
  // dropped before `finish` ends the body this way too.
  virtual void fail(const std::string& message) = 0;
};

// Answers one request exactly once, from any thread; the answer is handed to
// the web view on the main thread. A responder dropped unanswered answers
// with an error, so the page never hangs. A request the web view gave up on
// before it was answered takes no answer any more: answering it does nothing.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void respond(HttpAnswer answer) const;
  // Answers with the status and headers of `head` (its body is not used)
  // and a body written later through the returned writer. A content-length
  // header in `head` gives the body's length; without one it is unknown.
  // Nothing when the request was answered or given up on already.
  std::shared_ptr<BodyWriter> respond_streaming(HttpAnswer head) const;
  bool answered() const;
  // Calls `gone` once, on the main thread, when the web view gives up on the
  // request before it has been answered: the page aborted the fetch, the
  // page was left (navigation, reload, stopped load), its web process ended
  // or the view went away. It comes within milliseconds of that. Never
  // called once the request was answered; set after the request was given
  // up on, it is called at once (posted to the main thread). A later call
  // replaces the callback of an earlier one. A picture whose element was
  // removed is not given up on: the view goes on loading it until the page
  // is left.
  void on_abandoned(std::function<void()> gone) const;
  // Whether the web view gave up on the request before it was answered.
  bool abandoned() const;

 private:
  std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(AppHandle app, SchemeRequest request, Responder responder)>;

// ---------------------------------------------------------------------------
// Commands through the bridge

// Settles one page call exactly once, from any thread. Dropped unsettled, it
// rejects the call, so the page never hangs.
class CallAnswer {
 public:
  struct State;
  explicit CallAnswer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void resolve(const Json& value) const;
  void reject(const std::string& error) const;

 private:
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  // A JSON value, or the raw bytes of the request body.
  std::variant<Json, std::string> payload;
  Headers headers;
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
  CallAnswer resolver;
};

// ---------------------------------------------------------------------------
// Components

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called while the application is built, in the order the components were
  // added, with the component's settings (null when it has none). An error
  // text fails the build.
  virtual std::optional<std::string> initialize(AppHandle& app, const Json& settings) = 0;
  // Called at the clean-up before exit, on the main thread.
  virtual void cleanup() {}
};

// ---------------------------------------------------------------------------
// The application

namespace detail {
struct AppCore;
struct WindowData;
}  // namespace detail

using EventCallback = std::function<void(const std::string& payload)>;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppConfig& config() const;
  const PackageInfo& package_info() const;
  std::optional<Icon> default_window_icon() const;

  // Windows, looked up by label on every use.
  std::optional<Window> get_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  // The monitors of the display; nothing when the display cannot tell.
  std::optional<std::vector<Monitor>> monitors() const;

  // Managed state by type.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) missing_state(typeid(T).name());
    return *p;
  }
  // Registers a state; registering a type twice is fatal.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    add_state(std::type_index(typeid(T)), std::move(value), typeid(T).name());
  }

  // Per-user folders: the platform's folders joined with the identifier.
  // The configuration and cache folders are none when neither their
  // variable (XDG_CONFIG_HOME, XDG_CACHE_HOME; used only when it holds an
  // absolute path) nor a home folder can be found.
  std::optional<std::string> app_config_dir() const;
  std::optional<std::string> app_cache_dir() const;
  std::string app_data_dir() const;
  std::optional<std::string> download_dir() const;
  std::string temp_dir() const;

  // Runs `fn` on the main thread, soon. Safe from any thread.
  void post(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Asks the event loop to exit with `code`; the run-event callback sees an
  // exit request with that code, then the exit event, then the process ends.
  void exit(int code) const;
  // Exits, then starts the program again (see `restart_target`).
  void restart() const;

  // Events between components and the shell.
  std::uint64_t listen(const std::string& event, EventCallback cb) const;
  void unlisten(std::uint64_t id) const;
  // Calls the listeners of `event` at once, on the calling thread.
  void emit(const std::string& event, const std::string& payload) const;

  // Cleans up and ends the process with `code` at once (used when the loop
  // cannot take an exit request, and by a handed-over second launch).
  [[noreturn]] void cleanup_and_exit(int code) const;

  explicit operator bool() const { return static_cast<bool>(core_); }
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<void> find_state(std::type_index t) const;
  void add_state(std::type_index t, std::shared_ptr<void> v, const char* name) const;
  [[noreturn]] static void missing_state(const char* name);

  std::shared_ptr<detail::AppCore> core_;
  friend class Builder;
};

// A handle to one window, by label. Requests are posted and never awaited;
// they report false only when the window no longer exists at the time of
// the call. Queries answer nothing when the window is gone.
class Window {
 public:
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  const AppHandle& app_handle() const { return app_; }

  bool show() const;
  bool hide() const;
  bool set_focus() const;
  bool unminimize() const;
  bool minimize() const;
  bool maximize() const;
  bool unmaximize() const;
  bool toggle_maximize() const;
  bool set_fullscreen(bool on) const;
  // Raises a close request (refusable through the window-event hook).
  bool close() const;
  // Destroys the window without a close request.
  bool destroy() const;
  // Dark or light for this window's title bar, whoever draws it (the window
  // manager on X11, GTK itself under Wayland); nothing follows the desktop.
  bool set_theme(std::optional<Theme> theme) const;
  bool set_size(double width, double height) const;
  // Logical position of the window's frame.
  bool set_position(double x, double y) const;
  // The same in physical pixels, as `outer_position` reports it.
  bool set_outer_position(int x, int y) const;
  // Starts a window move with the pointer (from a drag region).
  bool start_dragging() const;

  bool eval(std::string script) const;
  bool navigate(std::string url) const;
  // Runs `fn` with the platform web view on the main thread.
  bool with_webview(std::function<void(WebKitWebView*)> fn) const;

  // Queries.
  struct Pos {
    int x, y;
  };
  struct Size {
    int width, height;
  };
  std::optional<bool> is_fullscreen() const;
  std::optional<bool> is_maximized() const;
  std::optional<bool> is_minimized() const;
  std::optional<bool> is_visible() const;
  std::optional<bool> is_focused() const;
  std::optional<bool> is_decorated() const;
  std::optional<bool> is_resizable() const;
  std::optional<Size> inner_size() const;
  std::optional<Size> outer_size() const;
  std::optional<Pos> inner_position() const;
  std::optional<Pos> outer_position() const;
  std::optional<double> scale_factor() const;
  std::optional<std::string> title() const;
  std::optional<Theme> theme() const;
  std::optional<std::string> url() const;

 private:
  bool request(std::function<void(detail::WindowData&)> fn) const;
  template <class T>
  std::optional<T> query(std::function<T(detail::WindowData&)> fn) const;

  AppHandle app_;
  std::string label_;
};

// Builds a window from a window entry, on the main thread.
class WindowBuilder {
 public:
  WindowBuilder(const AppHandle& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  WindowBuilder& initialization_script(std::string js) {
    config_.initialization_scripts.push_back(std::move(js));
    return *this;
  }
  // Creates the window and its web view; an error text on failure.
  std::variant<Window, std::string> build();

 private:
  AppHandle app_;
  WindowConfig config_;
};

class App;
using SetupFn = std::function<std::optional<std::string>(App&)>;
using WindowEventFn = std::function<void(const Window&, WindowEvent&)>;
using PermissionFn = std::function<PermissionAnswer(WebKitWebView*, PermissionKind)>;
using InvokeFn = std::function<bool(AppHandle&, Invoke&&)>;
using RunEventFn = std::function<void(AppHandle&, RunEvent&)>;

class Builder {
 public:
  Builder();
  Builder& plugin(std::shared_ptr<Plugin> p);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    add_state(std::type_index(typeid(T)), std::move(value), typeid(T).name());
    return *this;
  }
  Builder& add_scheme_handler(std::string scheme, SchemeHandler handler);
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& on_web_view_permission(PermissionFn fn);
  Builder& invoke_handler(InvokeFn fn);

  // Initialises the toolkit (fatal without a display), the web context and
  // the components. An error text when the build fails.
  std::variant<App, std::string> build(Context context);

 private:
  void add_state(std::type_index t, std::shared_ptr<void> v, const char* name);
  std::shared_ptr<detail::AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : handle_(std::move(core)) {}
  AppHandle& handle() { return handle_; }
  const AppConfig& config() const { return handle_.config(); }
  // Runs the event loop on this thread; never returns.
  [[noreturn]] void run(RunEventFn on_run_event);

 private:
  AppHandle handle_;
};

// An app path resolved against the app's own origin ("app://localhost/");
// invalid UTF-8 is replaced first. Nothing when it does not resolve.
std::optional<std::string> resolve_app_path(const std::string& path);

// The process's own command line, the program path first.
std::vector<std::string> process_args();

// Where a restart starts the program: the AppImage named by APPIMAGE when the
// executable lies inside a mounted AppImage, else the executable itself.
// Exposed for tests.
std::string restart_target(const std::string& exe, const char* appimage, const std::string& temp_dir);

}  // namespace fw
