// SIGTERM handling with real signals sent to a real process: a probe program
// that installs the handling alone, with a quit action that prints "QUIT".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

struct Case {
  const char* name;
  const char* mode;          // the probe's argument
  int signals;               // SIGTERMs sent, each after the previous one was handled
  bool quits;                // "QUIT" printed
  int killed_by;             // 0: still alive at the end
  const char* stderr_start;  // start of the one line on standard error, or ""
};

bool quit_seen(Process& p) { return p.stdout_text().find("QUIT") != std::string::npos; }

TEST(Sigterm, RealSignals) {
  const std::vector<Case> cases = {
      {"one SIGTERM runs the quit action and the process lives on", "", 1, true, 0, ""},
      {"a second SIGTERM ends the process by the default action", "", 2, true, SIGTERM, ""},
      {"SIGTERM just after a confirmed session end ends it at once", "confirmed", 1, false, SIGTERM, ""},
      {"a forgotten confirmation (cancelled shutdown) makes it a first SIGTERM", "forgotten", 1, true, 0, ""},
      {"a SIGTERM before the watcher started is handled when it starts", "early", 0, true, 0, ""},
      {"after the early SIGTERM, the next one ends the process", "early", 1, true, SIGTERM, ""},
      {"set up from a thread that blocks SIGTERM, the watcher still ends the process", "masked", 2, true,
       SIGTERM, ""},
      {"a watcher whose read fails stops, and SIGTERM no longer does anything", "stopped", 2, false, 0,
       "stopped watching for SIGTERM: "},
      {"a failed set-up leaves SIGTERM ending the process at once", "no-fds", 1, false, SIGTERM,
       "could not watch for SIGTERM: "},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {SIGTERM_PROBE};
    if (*c.mode) argv.emplace_back(c.mode);
    Process p(argv);
    ASSERT_TRUE(p.wait_output("READY", 5s, false)) << p.stderr_text();

    for (int i = 0; i < c.signals; ++i) {
      // Signals sent while one is still pending merge into one, so each waits
      // until the process has acted on the previous one.
      if (i > 0 && c.quits) {
        ASSERT_TRUE(testsupport::eventually([&] { return quit_seen(p); }, 5s));
      } else if (i > 0) {
        std::this_thread::sleep_for(200ms);
      }
      p.signal(SIGTERM);
    }

    if (c.killed_by) {
      const auto st = p.wait(5s);
      EXPECT_FALSE(st.timed_out);
      EXPECT_FALSE(st.exited) << "exited with " << st.code;
      EXPECT_EQ(st.signal, c.killed_by);
    } else {
      if (c.quits) {
        EXPECT_TRUE(testsupport::eventually([&] { return quit_seen(p); }, 5s));
      }
      // Nothing further happens: the process is still there a moment later.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(p.running());
    }
    EXPECT_EQ(quit_seen(p), c.quits) << p.stdout_text();

    const std::string err = p.stderr_text();
    if (*c.stderr_start) {
      EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "expected exactly one line: " << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
