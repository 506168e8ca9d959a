// The shell's run function and the hooks it registers with the framework.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace kestrune {

// Assembles, builds and runs the application; never returns.
[[noreturn]] void run();

// What run() registers, in its order; also used by tests that run the real
// shell with a probe of their own.
fw::Builder assemble();

// The setup step, run once when the event loop is ready.
std::optional<std::string> setup_app(fw::App& app);
// Tells the page session-end number `n`; true when the script was queued.
bool on_session_end(const fw::AppHandle& app, std::uint32_t n);
// Every window event: first the tray, then the desktop widgets.
void route_window_event(const fw::Window& window, fw::WindowEvent& event);
// Every permission request of a web view.
fw::PermissionAnswer route_permission_request(WebKitWebView* view, fw::PermissionKind kind);
// Every event of the event loop.
void on_run_event(fw::AppHandle& app, fw::RunEvent& event);
// A second launch handed over its command line.
void on_second_launch(fw::AppHandle app, std::vector<std::string> argv, std::string cwd);
// Every command the page sends that is not the framework's own.
bool invoke_handler(fw::AppHandle& app, fw::Invoke&& call);
// Registers the listener for deep links opened while the program runs.
void listen_for_auth_links(const fw::AppHandle& app);
// Ready once the window's first page (not the "about:blank" it may be built
// on) has finished loading; broken when the window goes first. Call it on
// the main thread before the window is navigated.
std::shared_future<void> first_page_loaded(const fw::Window& window);

// Produces the built-in context on a thread of its own with an 8 MiB stack.
// Ends the process with status 101 when that fails.
fw::Context make_context_on_large_stack();

// For tests: a function run on the main thread right after the setup step.
void set_after_setup_for_tests(std::function<void(fw::App&)> fn);

}  // namespace kestrune
