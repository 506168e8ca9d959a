// Threads and memory of the process with many notifications waiting for the
// user, against none waiting. Runs python3-dbusmock's notification server on
// a private session bus. Not part of CTest; see README.md.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "notify/notify.h"
#include "support/bus.h"
#include "support/process_figures.h"

using namespace std::chrono_literals;
namespace notify = kestrune::notify;

namespace {

using testsupport::rss_kib;
using testsupport::thread_count;

}  // namespace

int main(int argc, char** argv) {
  // With no argument the bench holds 200 notifications; a non-numeric argument gives 0 from atoi,
  // and then the loops below do nothing.
  int waiting = argc > 1 ? std::atoi(argv[1]) : 200;
  testsupport::PrivateBus bus;
  auto server = testsupport::start_dbusmock(bus, {"-t", "notification_daemon"}, "org.freedesktop.Notifications", false);
  // Set after the mock server is started and before the host exists, so a session-bus connection
  // opened from here on reaches the private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  notify::Host host{"Kestrune", "kestrune", [] {}};
  std::atomic<int> answered{0};
  std::atomic<bool> told{false};
  // Every outcome, failed or not, counts as answered; the exchange makes sure only the first error
  // is printed.
  auto count = [&](fw::Outcome out) {
    if (out.error && !told.exchange(true)) std::printf("a call failed: %s\n", out.error->c_str());
    ++answered;
  };

  // One notification that does not wait opens the connection.
  notify::show(host, notify::Request{"Warm-up", "", {}, {}, {}, {}}, count);
  testsupport::eventually([&] { return answered.load() == 1; }, 20s);
  // Measured after the warm-up has been answered, so the open connection's threads and memory are
  // already in the idle figures.
  int threads_idle = thread_count();
  long rss_idle = rss_kib();

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < waiting; ++i)
    notify::show(host,
                 notify::Request{"Reminder " + std::to_string(i), "Body",
                                 {{"done", "Done"}, {"snooze", "Snooze 10 min"}}, true, "task-" + std::to_string(i) + "|",
                                 {}},
                 count);
  // The time includes this wait; all_waiting is false if the count of waiting calls has not
  // reached `waiting` within 60 s.
  bool all_waiting = testsupport::eventually(
      [&] { return notify::testing::counts().waiting == static_cast<std::size_t>(waiting); }, 60s);
  double shown_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!all_waiting)
    std::printf("waiting %zu, in flight %zu, answered %d\n", notify::testing::counts().waiting,
                notify::testing::counts().in_flight, answered.load());
  int threads_busy = thread_count();
  long rss_busy = rss_kib();

  // Close them all; every call answers.
  start = std::chrono::steady_clock::now();
  // For 200 waiting, this closes ids 2 to 201; the range skips id 1, which is taken to be the
  // warm-up notification's.
  for (int id = 2; id < waiting + 2; ++id)
    bus.gdbus({"call", "-e", "-d", "org.freedesktop.Notifications", "-o", "/org/freedesktop/Notifications", "-m",
               "org.freedesktop.Notifications.CloseNotification", std::to_string(id)});
  // The warm-up's answer is already counted, so the target is waiting + 1, which is 201 for 200.
  bool all_answered = testsupport::eventually([&] { return answered.load() == waiting + 1; }, 120s);
  double closed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::printf("waiting calls      threads   RSS (KiB)\n");
  std::printf("%13d %10d %11ld\n", 0, threads_idle, rss_idle);
  std::printf("%13d %10d %11ld%s\n", waiting, threads_busy, rss_busy, all_waiting ? "" : "  (not all waiting)");
  std::printf("shown and waiting after %.0f ms; all %d answered %.0f ms after the closes began (one gdbus run each)%s\n", shown_ms, waiting,
              closed_ms, all_answered ? "" : " (not all answered)");
  // The process fails if either wait timed out, even though the table is still printed.
  return all_waiting && all_answered ? 0 : 1;
}
