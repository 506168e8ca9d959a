// The tray icon and tray mode, the quit sequence, the main window's close
// handling, and the two ways the shell reaches the main window.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "framework/app.h"

namespace kestrune::tray {

// Keep running in the tray when the main window closes (true at start).
struct TrayMode {
  std::atomic<bool> enabled{true};
};

// Set once the quit sequence has started; never cleared.
extern std::atomic<bool> QUITTING;

// Builds the tray icon and its menu (once, from the setup step).
std::optional<std::string> setup(fw::App& app);
// Stores the mode and shows or hides the tray icon.
void set_tray_mode(const fw::AppHandle& app, TrayMode& mode, bool enabled);
// The tray menu's handler, by item id.
void on_menu_item(const fw::AppHandle& app, const std::string& id);

// Starts the quit sequence unless it has started already. Never waits.
void request_quit(const fw::AppHandle& app);
// The body of the grace thread.
void end_after_grace(fw::AppHandle app);
// The main window's close handling.
void on_window_event(const fw::Window& window, fw::WindowEvent& event);
// Unminimizes, shows and focuses the main window, unless quitting.
void show_main_window(const fw::AppHandle& app);
// Queues `script` in the main window; true when it was accepted.
bool tell_page(const fw::AppHandle& app, const std::string& script);
// The command `session_saved`.
void session_saved(std::uint32_t session);

inline constexpr const char* kQuitScript = "window.dispatchEvent(new Event('app:desktop-quit'))";
inline constexpr const char* kAddTaskScript = "window.dispatchEvent(new Event('app:desktop-add-task'))";

}  // namespace kestrune::tray
