// Start-up milestones, for the start-up benchmarks. A benchmark program
// installs a recorder; the shipped program never does, so every milestone
// costs it one relaxed load of a null pointer.
#pragma once

#include <atomic>

namespace fw::milestones {

using Recorder = void (*)(const char* what);

// Installed once by a benchmark, before the application is assembled.
void set_recorder(Recorder recorder);

namespace detail {
extern std::atomic<Recorder> recorder;
}

inline bool recording() { return detail::recorder.load(std::memory_order_relaxed) != nullptr; }

inline void reach(const char* what) {
  if (Recorder r = detail::recorder.load(std::memory_order_relaxed)) r(what);
}

}  // namespace fw::milestones
