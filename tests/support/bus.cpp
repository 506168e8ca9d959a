/*
 * Starts a dbus-daemon of its own from a config written into the temporary folder, and reads its
 * address and pid from files the daemon's output is sent to. The daemon is stopped by signal when
 * kill() is called or at destruction. gdbus and wait_for_name run the gdbus tool with both bus
 * variables set to this bus's address. start_dbusmock runs python dbusmock the same way and
 * returns only once the wanted name has an owner. The tray helpers run python scripts under the
 * source folder.
 */
#include "support/bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

// The policy lets every user own any name, send method calls and eavesdrop; the bus type is system
// or session by the flag, and it listens on a unix socket made in the temporary folder.
PrivateBus::PrivateBus(bool system_like) {
  std::string conf = dir_.path() + "/bus.conf";
  write_file(conf, std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)") + (system_like ? "system" : "session") + R"(</type>
  <listen>unix:tmpdir=)" + dir_.path() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
  std::string addr_file = dir_.path() + "/address";
  std::string pid_file = dir_.path() + "/pid";
  // With --fork the command returns while the daemon keeps running; the address goes to standard
  // output (fd 1), sent to the address file, and the pid to fd 4, sent to the pid file.
  std::string cmd = "dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=4 4>" + pid_file +
                    " >" + addr_file + " 2>/dev/null";
  // A nonzero exit status means no daemon: the constructor throws and no pid is kept.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dbus-daemon did not start");
  address_ = read_file(addr_file);
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
  // std::stoi throws if the pid file holds no number.
  pid_ = std::stoi(read_file(pid_file));
}

PrivateBus::~PrivateBus() { kill(); }

// Calling it twice is harmless: after the first call pid_ is -1 and later calls do nothing, so the
// destructor may follow an explicit kill().
void PrivateBus::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Forked daemons are reparented; reap if it is ours, otherwise just wait it out.
    // The forked daemon is not our child: it may linger as a zombie that
    // kill(pid, 0) still finds, so look at its state instead.
    auto gone = [this] {
      // The state letter comes two places after the command name's closing parenthesis, and the
      // name may itself hold ')' or spaces, so the last ')' is used: "123 (dbus-daemon) Z ..."
      // gives 'Z'. An empty result counts as the process being gone.
      std::string st = read_file("/proc/" + std::to_string(pid_) + "/stat");
      auto close_paren = st.rfind(')');
      return st.empty() || (close_paren != std::string::npos && close_paren + 2 < st.size() && st[close_paren + 2] == 'Z');
    };
    // Waits at most about one second (100 checks 10 ms apart); pid_ is dropped even if the daemon
    // is still running after that.
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_ = -1;
  }
}

RunResult PrivateBus::gdbus(const std::vector<std::string>& args) {
  // Runs through env so that both bus variables point at this bus, whichever bus gdbus is asked to
  // use.
  std::vector<std::string> argv{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "gdbus"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool PrivateBus::wait_for_name(const std::string& name, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Asks the bus daemon itself whether the name has an owner; any output holding "true"
        // counts, and eventually repeats this until it holds or `limit` passes.
        auto r = gdbus({"call", "--address", address_, "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                        "-m", "org.freedesktop.DBus.NameHasOwner", name});
        return r.out.find("true") != std::string::npos;
      },
      limit);
}

std::unique_ptr<Process> start_dbusmock(PrivateBus& bus, const std::vector<std::string>& args,
                                        const std::string& name, bool system_bus) {
  std::vector<std::string> argv{kPython, "-m", "dbusmock"};
  if (system_bus) argv.push_back("--system");
  argv.insert(argv.end(), args.begin(), args.end());
  // Both bus variables point at this bus, so the mock lands on it in session and --system mode
  // alike.
  auto p = std::make_unique<Process>(argv, std::map<std::string, std::optional<std::string>>{
                                               {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  // On timeout the mock's standard error goes into the message, and the Process is destroyed as
  // the exception leaves.
  if (!bus.wait_for_name(name)) throw std::runtime_error("dbusmock did not take " + name + ": " + p->stderr_text());
  return p;
}

std::string tray_watcher_script() { return std::string(KESTRUNE_SOURCE_DIR) + "/tests/dbus/sni_watcher.py"; }

std::string tray_client(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPython, std::string(KESTRUNE_SOURCE_DIR) + "/tests/dbus/sni_click.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, std::chrono::seconds(20));
  // A nonzero exit gives "error: " and the client's standard error instead of its output.
  std::string out = r.code == 0 ? r.out : "error: " + r.err;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testsupport
