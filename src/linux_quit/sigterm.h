// SIGTERM turned into an orderly end: the first one starts the quit sequence,
// unless the page saved for a session end moments ago; a second one ends the
// process at once.
#pragma once

#include <functional>
#include <optional>

namespace kestrune::linux_quit {

// Installs the SIGTERM action and starts its watcher thread, which runs
// `quit_action` on the first SIGTERM. Set-up failures are written to standard
// error and leave SIGTERM with its default action; a watcher thread that
// cannot be started ends the process with status 101.
void quit_on_sigterm(std::function<void()> quit_action);

// The two halves of quit_on_sigterm, apart so that a test can send a signal
// between them. arm_sigterm registers the action and gives the pair's read end
// (nothing after a failure, which it has reported); start_sigterm_watcher
// hands that end and the quit action to the watcher thread.
std::optional<int> arm_sigterm();
void start_sigterm_watcher(std::function<void()> quit_action, int read_end);

}  // namespace kestrune::linux_quit
