// Installs the shell's SIGTERM handling alone, so that tests can send real
// signals to a real process. The quit action prints "QUIT". After set-up the
// probe prints "READY" and sleeps until a signal ends it.
//
// Usage: sigterm_probe [mode]
//   (none)     plain set-up
//   confirmed  the page confirmed a session end just now
//   forgotten  as confirmed, then the confirmation was forgotten (cancelled)
//   early      a SIGTERM arrives after the action is registered but before the
//              watcher thread is started
//   stopped    the watcher's first read fails (its read end is closed)
//   no-fds     no file descriptors left, so the set-up fails
//   masked     set up from a thread that blocks SIGTERM (the watcher must not
//              inherit that, or its raised SIGTERM would stay pending)
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "linux_quit/sigterm.h"
#include "session_end/session_end.h"

namespace lq = kestrune::linux_quit;
namespace se = kestrune::session_end;

namespace {

void quit() {
  std::fputs("QUIT\n", stdout);
  std::fflush(stdout);
}

// The page is told the number and confirms it at once.
void confirm_session_end() {
  auto on_end = std::make_shared<const std::function<bool(std::uint32_t)>>([](std::uint32_t n) {
    se::saved(n);
    return true;
  });
  lq::save_for_ending(on_end, std::chrono::milliseconds(900));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";

  if (mode == "early") {
    const auto read_end = lq::arm_sigterm();
    if (!read_end) return 2;
    ::raise(SIGTERM);
    lq::start_sigterm_watcher(quit, *read_end);
  } else if (mode == "stopped") {
    const auto read_end = lq::arm_sigterm();
    if (!read_end) return 2;
    ::close(*read_end);
    lq::start_sigterm_watcher(quit, *read_end);
  } else if (mode == "no-fds") {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 32;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    lq::quit_on_sigterm(quit);
  } else if (mode == "masked") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    lq::quit_on_sigterm(quit);
  } else {
    lq::quit_on_sigterm(quit);
    if (mode == "confirmed" || mode == "forgotten") confirm_session_end();
    if (mode == "forgotten") se::forget_saved();
  }

  std::fputs("READY\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}
