// Internals shared by the framework's own translation units.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.h"
#include "framework/main_thread.h"
#include "framework/render_policy.h"

namespace fw::detail {

// Exit code of the exit request that a restart makes.
inline constexpr int kRestartExitCode = 0x7fffffff;

struct WindowData {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  WindowConfig config;
  std::weak_ptr<AppCore> core;
  // Last known state, tracked from window events.
  bool fullscreen = false, maximized = false, minimized = false, focused = false;
  int x = INT32_MIN, y = INT32_MIN, width = -1, height = -1;
  std::optional<Theme> theme;
  bool destroyed = false;
};

struct SchemeEntry {
  std::weak_ptr<AppCore> core;
  SchemeHandler handler;
};

struct AppCore {
  Context ctx;
  std::vector<std::shared_ptr<Plugin>> plugins;

  std::shared_mutex states_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<std::unique_ptr<SchemeEntry>> scheme_entries;
  SetupFn setup;
  WindowEventFn on_window_event;
  PermissionFn on_permission;
  InvokeFn invoke;
  RunEventFn on_run;

  WebKitWebContext* web_context = nullptr;
  RenderPolicy render;  // decided once, before the toolkit starts

  // Written on the main thread only; read under the lock from any thread.
  mutable std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowData>> windows;

  std::thread::id main_thread;

  std::mutex listeners_mu;
  std::map<std::uint64_t, std::pair<std::string, EventCallback>> listeners;
  std::uint64_t next_listener = 1;

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> exit_started{false};
  std::string exe_path;
  std::string restart_exe;
  std::vector<std::string> argv;
  std::atomic<bool> running{false};

  std::shared_ptr<WindowData> find_window(const std::string& label) const {
    std::lock_guard lock(windows_mu);
    auto it = windows.find(label);
    if (it == windows.end() || it->second->destroyed) return nullptr;
    return it->second;
  }
};


// Runs the exit request with `code` on the main thread.
void handle_exit_request(const std::shared_ptr<AppCore>& core, std::optional<int> code);

// Registers the schemes on the web context.
void register_schemes(const std::shared_ptr<AppCore>& core);

// The bridge's page script.
const char* bridge_script();

// The framework's own command families ("plugin:…").
void dispatch_framework_command(const std::shared_ptr<AppCore>& core, Invoke&& call);

// The drag-region script that sends start_dragging and internal_toggle_maximize.
const char* drag_script();

// Reads the process's own command line.
std::vector<std::string> read_process_args();

// The user's base folder named by the environment variable `var` when it
// holds an absolute path, else `home_subdir` in the home folder ($HOME, else
// the user's entry in the password database); none when neither is found.
std::optional<std::string> user_base_folder(const char* var, const char* home_subdir);

}  // namespace fw::detail
