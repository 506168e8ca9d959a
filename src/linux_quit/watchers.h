// The watchers that give the page its chance to save before the desktop
// session ends: the shutdown watcher (login manager, system bus), which holds a
// delay lock until the page has saved, and the logout watcher (desktop portal's
// session monitor, session bus), which answers the portal once the page has
// saved. Each runs on a detached thread of its own for the life of the process,
// with a private bus connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "linux_quit/dbus_util.h"
#include "session_end/session_end.h"

namespace kestrune::linux_quit {

// Starts the shutdown watcher thread, then the logout watcher thread. A thread
// that cannot be started ends the process with status 101.
//
// The logout watcher's first request can start the desktop portal and the
// services it brings up with it, several processes' worth of work; so it
// waits until `logout_not_before` is ready (a broken promise counts), for at
// most kLogoutStartWait. An invalid future does not wait.
void watch(std::string display_name, OnEnd on_end, std::shared_future<void> logout_not_before = {});

// The longest the logout watcher waits for `logout_not_before`.
inline constexpr std::chrono::seconds kLogoutStartWait{5};

// ---- shutdown

// Holds a shutdown delay lock and runs the save handshake before a shutdown.
// Returns when the bus connection closes (nothing), or at once with the error
// when it cannot connect or subscribe.
std::optional<std::string> watch_shutdown(const std::string& display_name, const OnEnd& on_end);

// Asks the login manager for a shutdown delay lock; the descriptor that holds
// it, or nothing after writing why to standard error.
std::optional<int> take_lock(const dbus::Proxy& login_manager, const std::string& display_name);

// The shutdown watcher thread's body.
void shutdown_watcher(std::string display_name, OnEnd on_end);

// ---- logout

// Asks the portal for a session monitor and runs the save handshake before
// each logout. Returns when the bus connection closes (nothing), or earlier
// with the error.
std::optional<std::string> watch_logout(const OnEnd& on_end);

// Waits for the portal's answer to the monitor request, on the stream of
// "Response" messages it takes over; nothing when the monitor was granted.
std::optional<std::string> granted(std::unique_ptr<dbus::SignalStream> responses);

// Warns once when the portal has not answered within the watchdog delay.
void portal_watchdog(std::shared_ptr<const std::atomic<bool>> answered);

// The logout watcher thread's body.
void logout_watcher(OnEnd on_end);

// The portal's request path for our monitor request, made from the
// connection's unique name (":1.42" gives ".../request/1_42/session_end_monitor").
std::string request_path(std::string_view unique_name);

// For tests only: the watchdog's delay, 10 seconds unless changed here.
void set_watchdog_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace kestrune::linux_quit
