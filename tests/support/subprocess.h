// Running real processes from tests: spawn with an environment, read their
// output, wait with a deadline, send signals.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ExitStatus {
  bool exited = false;    // ended by exit()
  int code = -1;          // exit code when `exited`
  int signal = 0;         // terminating signal otherwise
  bool timed_out = false;  // still running at the deadline (then killed)
};

class Process {
 public:
  // Starts `argv` with the current environment changed by `env` (a value of
  // std::nullopt removes the variable). Standard output and error are
  // collected into files read by stdout_text()/stderr_text().
  Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
          std::string cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits up to `limit`; kills with SIGKILL and reports timed_out past it.
  ExitStatus wait(std::chrono::milliseconds limit);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until `pred(stdout+stderr)` holds or `limit` passes.
  bool wait_output(const std::string& needle, std::chrono::milliseconds limit, bool in_stderr = true);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string out_path_, err_path_;
};

// Runs a command to its end and gives its exit code and standard output.
struct RunResult {
  int code;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Polls `pred` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
}

// As `eventually`, running what is due on the default main context before
// each look: for news that comes from the main loop.
template <class F>
bool eventually_on_main_loop(F pred, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return pred();
      },
      limit);
}

}  // namespace testsupport
