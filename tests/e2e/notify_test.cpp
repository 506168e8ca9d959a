// Notifications end to end: the planner page in the real shell rings a
// reminder, the desktop's notification server (python3-dbusmock on a private
// session bus) receives it with its buttons, and the user's answer comes
// back through the real bridge and acts in the page.
#include <gtest/gtest.h>

#include <string>

#include "support/bus.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Sends one reminder and one event notification from the shell to a mock notification server on a
// private bus, then answers them as a user would. gdbus_call runs gdbus against the mock's name
// and object path, notify_calls reads the mock's log of Notify calls as text, and click makes the
// mock emit ActionInvoked. The probe signs in by seeding storage and reloading, creates each item,
// polls the log until its title appears, clicks, and waits for the page to act. The reminder's
// Notify log is reported so the assertions can check its exact arguments after the shell exits.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Passing --address keeps the call on the private bus given, not the user's session bus. `tail`
// holds the method name and its arguments, and only the command's standard output is returned.
std::string gdbus_call(const std::string& address, const std::vector<std::string>& tail) {
  std::vector<std::string> argv{"gdbus", "call", "--address", address, "-d", kName, "-o", kPath, "-m"};
  argv.insert(argv.end(), tail.begin(), tail.end());
  return run(argv).out;
}

std::string notify_calls(const std::string& address) {
  return gdbus_call(address, {"org.freedesktop.DBus.Mock.GetMethodCalls", "Notify"});
}

// The signal has signature "us". For id 1 and key "done", the argument text is [<uint32 1>,
// <'done'>]. The key is the action name, not its label. The test relies on the first and second
// notifications having ids 1 and 2.
void click(const std::string& address, unsigned id, const std::string& key) {
  gdbus_call(address, {"org.freedesktop.DBus.Mock.EmitSignal", kName, "ActionInvoked", "us",
                       "[<uint32 " + std::to_string(id) + ">, <'" + key + "'>]"});
}

const std::string kSignedIn = "localStorage.setItem('kestrune.user', JSON.stringify({name: 'Maya'}));";

}  // namespace

TEST(NotifyEndToEnd, AReminderShowsItsButtonsAndTheAnswersActInThePage) {
  PrivateBus bus;
  auto server = start_dbusmock(bus, {"-t", "notification_daemon", "-p", R"({"capabilities": "body actions"})"}, kName,
                               false);
  const std::string address = bus.address();
  ShellOptions options;
  options.session_bus = address;
  auto run = run_shell(
      [&](ShellProbe& p) {
        if (!p.wait_page()) return p.report("no page");
        // ready is set to 'no' so that wait_page waits for the reloaded page rather than returning
        // on the old one. The reload is deferred so the script can return its 1 first.
        p.js("main", kSignedIn + "document.documentElement.dataset.ready = 'no'; setTimeout(() => location.reload()); return 1;");
        if (!p.wait_page()) return p.report("no page after sign-in");
        // The planner is not in front: its reminders go to the desktop.
        auto id = p.js("main",
                       "document.hasFocus = () => false;"
                       "const { createTask } = await import('/assets/store/tasks.js');"
                       "return createTask({ title: 'Water the plants', notes: 'Balcony & kitchen', "
                       "remindAt: '2020-01-01T09:00' }).id;");
        if (!id || !id->is_string()) return p.report("no task");
        const std::string task = id->get<std::string>();
        // The shell sends the notification asynchronously, so the log is polled for up to 20
        // seconds rather than read once.
        if (!eventually([&] { return notify_calls(address).find("Water the plants") != std::string::npos; }, 20s))
          return p.report("no notification");
        p.report("notify " + notify_calls(address));
        click(address, 1, "done");
        bool done = p.wait_js("main",
                              "const { tasks } = await import('/assets/store/tasks.js');"
                              "return tasks.get('" + task + "')?.done === true;");
        p.report(std::string("done ") + (done ? "yes" : "no"));

        // A household event starting now; a click on its body opens it.
        auto event = p.js("main",
                          "const { createEvent } = await import('/assets/store/events.js');"
                          "const now = new Date(Date.now() - 60000);"
                          "const pad = (n) => String(n).padStart(2, '0');"
                          "const date = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;"
                          "const time = `${pad(now.getHours())}:${pad(now.getMinutes())}`;"
                          "return createEvent({ title: 'Swimming lesson', date, time }).id;");
        // The event's date and time are local and one minute in the past, so the event has already
        // started when it is created. pad turns 9 into "09", so 9:05 becomes time "09:04".
        if (!event || !event->is_string()) return p.report("no event");
        if (!eventually([&] { return notify_calls(address).find("Swimming lesson") != std::string::npos; }, 20s))
          return p.report("no event notification");
        // "default" is the action key for a click on the notification's body rather than on a
        // button. The event's notification is the second one, which is why the id is 2.
        click(address, 2, "default");
        bool opened = p.wait_js("main", "return new URLSearchParams(location.search).get('event') === '" +
                                            event->get<std::string>() + "';");
        p.report(std::string("opened ") + (opened ? "yes" : "no"));
      },
      options);
  ASSERT_TRUE(run.has("done yes")) << ::testing::PrintToString(run.lines) << run.err;
  ASSERT_TRUE(run.has("opened yes")) << ::testing::PrintToString(run.lines) << run.err;
  std::string calls;
  for (const auto& l : run.lines)
    if (l.starts_with("notify ")) calls = l;
  // The reminder sends its notes as the body. Its actions are key and label pairs: done, snooze
  // and default. It has empty hints and an expiry of -1, which under the notification spec means
  // the server's own timeout.
  EXPECT_NE(calls.find("<'Water the plants'>, <'Balcony & kitchen'>, <['done', 'Done', 'snooze', 'Snooze 10 min', "
                       "'default', 'Open']>, <@a{sv} {}>, <-1>]"),
            std::string::npos)
      << calls;
  // A replaces_id of 0 asks for a new notification rather than the replacement of an existing one.
  EXPECT_NE(calls.find("[<'Kestrune'>, <uint32 0>, <'"), std::string::npos) << calls;
}
