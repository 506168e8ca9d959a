// Runs the real shell in a child process with a probe: the shell starts as
// the program does (same assembly, context, setup step) and, right after the
// setup step, a probe thread drives it: it evaluates scripts in real web
// views, sends commands through the real bridge, and reports lines back to
// the test. Each run has its own private session bus and per-user folders.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/content.h"
#include "support/subprocess.h"

namespace testsupport {

class ShellProbe {
 public:
  explicit ShellProbe(fw::AppHandle app, int report_fd) : app_(std::move(app)), fd_(report_fd) {}
  const fw::AppHandle& app() const { return app_; }

  // Runs `body` as the body of an async function in the page of window
  // `label` and gives its result as JSON; a thrown value comes back as
  // {"thrown": <text>}. Nothing when the window is gone or time runs out.
  std::optional<fw::Json> js(const std::string& label, const std::string& body,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Polls `body` (which returns a boolean) until it is true.
  bool wait_js(const std::string& label, const std::string& body,
               std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits until the page of `label` has loaded and run its entry module.
  bool wait_page(const std::string& label = "main");
  // Calls a command through the page's bridge and gives {"ok": value} or
  // {"err": text}.
  fw::Json invoke(const std::string& label, const std::string& command, const fw::Json& args = fw::Json::object());
  // Makes the page's save take forever: a save hook that never settles, so
  // the page answers neither a quit nor a session end by itself.
  bool hold_page_answers(const std::string& label = "main");
  // Sends one line to the test.
  void report(const std::string& line);

 private:
  fw::AppHandle app_;
  int fd_;
};

struct ShellRun {
  ExitStatus status;
  std::vector<std::string> lines;  // what the probe reported
  std::string err;                 // the shell's standard error
  bool has(const std::string& line) const;
};

struct ShellOptions {
  std::map<std::string, std::optional<std::string>> env;  // extra environment of the child
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  // When false, the child ends with status 0 once the probe returns;
  // otherwise the probe's return leaves the shell running until it ends
  // by itself (quit flows).
  bool keep_running = false;
  // The session bus the shell sees; a private one of its own when empty.
  std::string session_bus;
  // The folder that holds the per-user folders; a fresh one when empty, so
  // that two runs given the same folder share their stored data.
  std::string home;
  // Runs on the main thread at the end of the setup step, before the event
  // loop has turned once and before the probe starts: it sees what the
  // setup step itself left behind.
  std::function<void(ShellProbe&)> at_setup_end;
  // A setup step in place of the shell's own, with the rest of the shell's
  // assembly unchanged.
  std::function<std::optional<std::string>(fw::App&)> setup;
};

ShellRun run_shell(const std::function<void(ShellProbe&)>& probe, const ShellOptions& options = {});

// Every process that loads WebKit runs its allocator's memory scavenger on
// a thread of its own from start-up (a static initializer allocates). A fork
// copies the calling thread only: when it happens while the scavenger holds
// the allocator's lock, the child spins on that lock for ever at its first
// allocation there (WebKit's first use) and never gets to its window. So
// the scavenger is parked across a fork: parking waits until its thread has
// ended, and resume() lets it start again when there is work, in the parent
// and in the child. A WebKit without that allocator has neither function.
class AllocatorQuietForFork {
 public:
  AllocatorQuietForFork();
  ~AllocatorQuietForFork();
  AllocatorQuietForFork(const AllocatorQuietForFork&) = delete;
  AllocatorQuietForFork& operator=(const AllocatorQuietForFork&) = delete;
  bool available() const { return suspend_ && resume_; }
  void resume();

 private:
  using Fn = void (*)();
  Fn suspend_;
  Fn resume_;
  bool resumed_ = false;
};

// Built-in content of one page, "/index.html", for a framework app in a
// test.
std::shared_ptr<fw::ContentResolver> one_page(std::string html);

// For a framework app run in a test's child: the per-user folders under
// `home`, no session bus, no accessibility bus.
void use_private_folders(const std::string& home);
// In a test's child: builds `ctx` with `builder`, whose setup step starts
// `probe` on a thread of its own (the child ends when it returns), and runs
// the event loop.
[[noreturn]] void run_with_probe(fw::Builder builder, fw::Context ctx, int report_fd,
                                 std::function<void(ShellProbe&)> probe);

// Forks; the child's standard error goes to a file and `child` runs with the
// write end of the report pipe (it must end the process itself). The parent
// collects the reported lines until the pipe closes or `limit` passes (then
// the child is killed), the child's standard error and its status.
ShellRun run_in_child(const std::function<void(int report_fd)>& child, std::chrono::milliseconds limit);

}  // namespace testsupport
