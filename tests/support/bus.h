// Private D-Bus buses for tests, and python3-dbusmock services on them.
// Debian's /usr/bin/python3 is used by full path: it has dbusmock and gi.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace testsupport {

inline constexpr const char* kPython = "/usr/bin/python3";

// A dbus-daemon of its own. `system_like` gives a bus with the system type
// and an allow-all policy, to stand in for the system bus.
class PrivateBus {
 public:
  explicit PrivateBus(bool system_like = false);
  ~PrivateBus();
  const std::string& address() const { return address_; }
  // Kills the daemon: every connection to it closes.
  void kill();
  // Waits until `name` has an owner on this bus.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs `gdbus` against this bus: call, emit, introspect...
  RunResult gdbus(const std::vector<std::string>& args);

 private:
  std::string address_;
  pid_t pid_ = -1;
  TempDir dir_;
};

// `/usr/bin/python3 -m dbusmock ...` on `bus`, waited for until `name` is owned.
std::unique_ptr<Process> start_dbusmock(PrivateBus& bus, const std::vector<std::string>& args,
                                        const std::string& name, bool system_bus);

// The fake tray host (a StatusNotifierWatcher) and the tray menu client.
std::string tray_watcher_script();
// Runs the tray menu client with `args` on the session bus of the calling
// process's environment. Gives its output without the final line feeds, or
// "error: " and what it wrote to standard error.
std::string tray_client(const std::vector<std::string>& args);

}  // namespace testsupport
