#include "linux_quit/sigterm.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "session_end/session_end.h"

namespace kestrune::linux_quit {
namespace {

using namespace std::chrono_literals;


// Write end of the pair, owned by the signal action for the rest of the
// process. Lock-free, so the handler may read it.
constinit std::atomic<int> WRITE_END{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void report(const char* prefix, const char* error) { std::fprintf(stderr, "%s%s\n", prefix, error); }
void report(const char* prefix, int err) { report(prefix, std::strerror(err)); }

// Runs in signal context on any thread: one non-blocking send, nothing else.
// A full pair or a stopped watcher makes the send fail, which is ignored.
void sigterm_action(int) {
  const int saved_errno = errno;
  (void)::send(WRITE_END.load(std::memory_order_relaxed), "\x01", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  errno = saved_errno;
}

// Reads one byte, blocking. Null on success, else the error's text; the end
// of the stream counts as an error.
const char* read_one(int fd) {
  for (;;) {
    char byte;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) return nullptr;
    if (got == 0) return "unexpected end of stream";
    if (errno != EINTR) return std::strerror(errno);
  }
}

[[noreturn]] void die_by_sigterm() {
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  // raise() delivers an unblocked signal before it returns, and the default
  // action ends the whole process, so this is not reached.
  std::abort();
}

void sigterm_watcher(std::function<void()> quit_action, int read_end) {
  // raise() sends to the calling thread; the signal must not be blocked here
  // or it would stay pending instead of ending the process.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);

  if (const char* error = read_one(read_end)) {
    report("stopped watching for SIGTERM: ", error);
  } else {
    if (session_end::saved_within(session_end::kRecentlySaved)) die_by_sigterm();
    quit_action();
    // A second SIGTERM always ends the process; a failed read ends the
    // watcher without a word.
    if (!read_one(read_end)) die_by_sigterm();
  }
  ::close(read_end);
}

}  // namespace

std::optional<int> arm_sigterm() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    report("could not watch for SIGTERM: ", errno);
    return std::nullopt;
  }
  const int read_end = pair[0], write_end = pair[1];
  auto fail = [&](int err) -> std::optional<int> {
    report("could not watch for SIGTERM: ", err);
    ::close(read_end);
    ::close(write_end);
    return std::nullopt;
  };

  const int flags = ::fcntl(write_end, F_GETFL);
  if (flags == -1 || ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) == -1) return fail(errno);

  // Publish the write end before the action can run.
  const int previous = WRITE_END.exchange(write_end);
  struct sigaction action {};
  action.sa_handler = sigterm_action;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    const int err = errno;
    WRITE_END.store(previous);
    return fail(err);
  }
  return read_end;
}

void start_sigterm_watcher(std::function<void()> quit_action, int read_end) {
  try {
    std::thread(sigterm_watcher, std::move(quit_action), read_end).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not start the SIGTERM watcher: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

void quit_on_sigterm(std::function<void()> quit_action) {
  if (const auto read_end = arm_sigterm()) start_sigterm_watcher(std::move(quit_action), *read_end);
}

}  // namespace kestrune::linux_quit
