// Milestones of a start-up, written to standard error when STARTUP_TRACE is
// set: milliseconds since the process was started (from the kernel's record
// of its start, 10 ms steps) and since main() was entered (exact). With
// STARTUP_HOLD set the process keeps running after the page has loaded (for
// memory figures), instead of ending there.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <webkit2/webkit2.h>

namespace startup_trace {

inline double now_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's start on the boot clock, in ms; negative when unknown.
inline double process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the command name start at the state (field 3); the start
  // time is field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return -1;
  return static_cast<double>(ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Clock {
  bool on = std::getenv("STARTUP_TRACE") != nullptr;
  bool hold = std::getenv("STARTUP_HOLD") != nullptr;
  double main_mono = now_ms(CLOCK_MONOTONIC);
  double main_boot = now_ms(CLOCK_BOOTTIME);
  double start_boot = on ? process_start_ms() : -1;

  void mark(const char* what) const {
    if (!on) return;
    double since_main = now_ms(CLOCK_MONOTONIC) - main_mono;
    double since_exec = start_boot < 0 ? -1 : main_boot - start_boot + since_main;
    std::fprintf(stderr, "startup: %8.1f ms since exec %8.1f ms since main  %s\n", since_exec, since_main, what);
    std::fflush(stderr);
  }

  // Marks the page's load steps and ends the process when it has loaded:
  // the end of the measured start-up.
  void load_changed(WebKitLoadEvent event) const {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        mark("load started");
        break;
      case WEBKIT_LOAD_COMMITTED:
        mark("load committed");
        break;
      case WEBKIT_LOAD_FINISHED:
        mark("load finished");
        if (!hold) _exit(0);
        break;
      default:
        break;
    }
  }
};

}  // namespace startup_trace
