// The shutdown and logout watchers against real fakes on private buses: the
// login manager (dbusmock's logind template, tests/dbus/logind.py) on a
// system-like bus and the desktop portal's session monitor
// (tests/dbus/portal.py) on a session-like bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "linux_quit/watchers.h"
#include "session_end/session_end.h"
#include "support/bus.h"
#include "support/process_figures.h"
#include "support/subprocess.h"

namespace lq = kestrune::linux_quit;
namespace se = kestrune::session_end;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::eventually;
using testsupport::PrivateBus;

namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kLoginIface[] = "org.freedesktop.login1.Manager";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInhibitIface[] = "org.freedesktop.portal.Inhibit";
constexpr char kMockIface[] = "org.freedesktop.DBus.Mock";

std::string fake(const char* file) { return std::string(KESTRUNE_SOURCE_DIR) + "/tests/dbus/" + file; }

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.path() + "/stderr") {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const { return testsupport::read_file(path_); }
  bool shows(const std::string& needle, std::chrono::milliseconds limit = 5s) const {
    return eventually([&] { return text().find(needle) != std::string::npos; }, limit);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The page as the watchers see it: records the numbers it is told, and says
// whether it was told (false: no main window).
class Page {
 public:
  lq::OnEnd on_end() const {
    auto s = state_;
    return std::make_shared<const std::function<bool(std::uint32_t)>>([s](std::uint32_t n) {
      std::lock_guard lock(s->m);
      s->told.push_back(n);
      s->at.push_back(Clock::now());
      return s->reachable.load();
    });
  }
  void set_reachable(bool r) { state_->reachable = r; }
  std::vector<std::uint32_t> told() const {
    std::lock_guard lock(state_->m);
    return state_->told;
  }
  Clock::time_point told_at(size_t i) const {
    std::lock_guard lock(state_->m);
    return state_->at.at(i);
  }
  bool wait_told(size_t count, std::chrono::milliseconds limit = 5s) const {
    return eventually([&] { return told().size() >= count; }, limit);
  }

 private:
  struct State {
    std::mutex m;
    std::vector<std::uint32_t> told;
    std::vector<Clock::time_point> at;
    std::atomic<bool> reachable{true};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A test's own connection to a private bus, to drive the fakes and read what they saw.
class Client {
 public:
  explicit Client(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) throw std::runtime_error(lq::dbus::take_error(err));
  }
  ~Client() { g_object_unref(conn_); }

  // Calls `method` with arguments in GVariant text form; empty on error.
  lq::dbus::Variant call(const char* dest, const char* path, const char* iface, const char* method,
                         const std::string& args) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, dest, path, iface, method,
                                                  g_variant_new_parsed(args.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) ADD_FAILURE() << method << ": " << lq::dbus::take_error(err);
    return lq::dbus::Variant(reply);
  }
  // The mock's EmitSignal: the signal comes from the fake, the name's owner.
  void emit(const char* dest, const char* path, const char* iface, const char* member, const char* signature,
            const std::string& args) {
    call(dest, path, kMockIface, "EmitSignal",
         std::string("('") + iface + "', '" + member + "', '" + signature + "', [" + args + "])");
  }
  // Each logged call of `method` on the fake: its arguments as text.
  std::vector<std::string> calls(const char* dest, const char* path, const char* method) {
    std::vector<std::string> out;
    auto reply = call(dest, path, kMockIface, "GetMethodCalls", std::string("('") + method + "',)");
    if (!reply) return out;
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(a(tav))", &it);
    guint64 when;
    GVariant* args;
    while (g_variant_iter_next(it, "(t@av)", &when, &args)) {
      gchar* text = g_variant_print(args, FALSE);
      out.emplace_back(text);
      g_free(text);
      g_variant_unref(args);
    }
    g_variant_iter_free(it);
    return out;
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// The login manager's delay locks as "what|who|why|mode".
std::vector<std::string> inhibitors(Client& c) {
  std::vector<std::string> out;
  auto reply = c.call(kLogin1, kLoginPath, kLoginIface, "ListInhibitors", "()");
  if (!reply) return out;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(a(ssssuu))", &it);
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
  g_variant_iter_free(it);
  return out;
}

void announce(Client& c, bool shutdown) {
  c.emit(kLogin1, kLoginPath, kLoginIface, "PrepareForShutdown", "b", shutdown ? "<true>" : "<false>");
}

// A StateChanged with `session` as handle and `state` (GVariant text) as its
// "session-state".
void state_changed(Client& c, const std::string& session, const std::string& state) {
  c.emit(kPortal, kPortalPath, kInhibitIface, "StateChanged", "oa{sv}",
         "<objectpath '" + session + "'>, <{'session-state': " + state + "}>");
}

std::vector<std::string> answers(Client& c) { return c.calls(kPortal, kPortalPath, "QueryEndResponse"); }
std::string answer(const std::string& session) { return "[<objectpath '" + session + "'>]"; }

// A session-like bus that starts the portal fake on demand, as a desktop's
// session bus starts the real portal.
class ActivatingBus {
 public:
  ActivatingBus() {
    std::string services = dir_.path() + "/services";
    std::filesystem::create_directory(services);
    testsupport::write_file(services + "/portal.service",
                            "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" +
                                std::string(testsupport::kPython) + " -m dbusmock -t " + fake("portal.py") +
                                " -p '{\"delay_ms\": 0}'\n");
    std::string conf = dir_.path() + "/bus.conf";
    testsupport::write_file(conf, "<busconfig><type>session</type><listen>unix:tmpdir=" + dir_.path() +
                                      "</listen><auth>EXTERNAL</auth><servicedir>" + services +
                                      "</servicedir><policy context=\"default\"><allow user=\"*\"/>"
                                      "<allow own=\"*\"/><allow send_type=\"method_call\"/>"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                      "<allow eavesdrop=\"true\"/></policy></busconfig>");
    auto r = testsupport::run({"dbus-daemon", "--config-file=" + conf, "--fork", "--print-address=1",
                               "--print-pid=1"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("unix:", 0) == 0)
        address_ = line;
      else if (!line.empty())
        pid_ = std::stoi(line);
    }
    if (r.code != 0 || address_.empty() || pid_ <= 0) {
      kill();
      throw std::runtime_error("dbus-daemon did not start: " + r.err);
    }
  }
  ~ActivatingBus() { kill(); }
  const std::string& address() const { return address_; }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = -1;
  }

 private:
  testsupport::TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A watcher run on a thread of the test; it ends when its bus goes away.
class Running {
 public:
  template <class Bus>
  Running(Bus& bus, std::function<std::optional<std::string>()> body)
      : kill_bus_([&bus] { bus.kill(); }), thread_([this, body] {
          result_ = body();
          done_ = true;
        }) {}
  ~Running() {
    if (thread_.joinable()) finish();
  }
  bool done() const { return done_; }
  // Kills the bus and waits for the watcher to return.
  std::optional<std::string> finish() {
    kill_bus_();
    if (!eventually([&] { return done_.load(); }, 10s)) {
      ADD_FAILURE() << "the watcher did not end with its bus";
      thread_.detach();
      return "still running";
    }
    thread_.join();
    return result_;
  }

 private:
  std::function<void()> kill_bus_;
  std::optional<std::string> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class Watchers : public ::testing::Test {
 protected:
  void SetUp() override { se::reset_for_tests(); }
  void TearDown() override { lq::set_watchdog_delay_for_tests(10s); }
};

std::unique_ptr<testsupport::Process> login_manager(PrivateBus& bus, const std::string& params = "{}") {
  return testsupport::start_dbusmock(bus, {"-t", fake("logind.py"), "-p", params}, kLogin1, true);
}

std::unique_ptr<testsupport::Process> portal(PrivateBus& bus, const std::string& params = "{}") {
  return testsupport::start_dbusmock(bus, {"-t", fake("portal.py"), "-p", params}, kPortal, false);
}

constexpr char kLock[] = "shutdown|Kestrune|Saving your changes|delay";

}  // namespace

TEST(RequestPath, IsMadeFromTheUniqueName) {
  struct Case {
    const char* unique_name;
    const char* path;
    bool valid;
  } cases[] = {
      {":1.42", "/org/freedesktop/portal/desktop/request/1_42/session_end_monitor", true},
      {"::1.7.3", "/org/freedesktop/portal/desktop/request/1_7_3/session_end_monitor", true},
      // No unique name: two slashes in a row, not an object path.
      {"", "/org/freedesktop/portal/desktop/request//session_end_monitor", false},
  };
  for (const auto& c : cases) {
    std::string path = lq::request_path(c.unique_name);
    EXPECT_EQ(path, c.path) << c.unique_name;
    EXPECT_EQ(static_cast<bool>(g_variant_is_object_path(path.c_str())), c.valid) << c.unique_name;
  }
}

// ---------------------------------------------------------------- shutdown

TEST_F(Watchers, ShutdownIsHeldUntilThePageSaved) {
  PrivateBus bus(true);
  auto fake_login = login_manager(bus);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  Client login(bus.address());
  Page page;
  StderrCapture err;
  const int pipes_before = testsupport::open_descriptors("pipe:");
  Running watcher(bus, [on_end = page.on_end()] { return lq::watch_shutdown("Kestrune", on_end); });

  // The lock is held from the start: a pipe's end the login manager watches.
  ASSERT_TRUE(eventually([&] { return inhibitors(login).size() == 1; }, 5s));
  EXPECT_EQ(inhibitors(login), std::vector<std::string>{kLock});

  EXPECT_EQ(testsupport::open_descriptors("pipe:"), pipes_before + 1);

  // A cancellation while the lock is held takes no second lock; a body that
  // is not one boolean is skipped.
  announce(login, false);
  login.emit(kLogin1, kLoginPath, kLoginIface, "PrepareForShutdown", "s", "<'true'>");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inhibitors(login).size(), 1u);
  EXPECT_TRUE(page.told().empty());

  // A shutdown: the page is asked, and the lock goes right after it saved.
  announce(login, true);
  ASSERT_TRUE(page.wait_told(1));
  EXPECT_EQ(page.told(), std::vector<std::uint32_t>{1});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inhibitors(login).size(), 1u) << "released before the page saved";
  se::saved(1);
  auto confirmed = Clock::now();
  ASSERT_TRUE(eventually([&] { return inhibitors(login).empty(); }, 2s));
  EXPECT_LT(ms_since(confirmed), 1500);  // not the 4 s wait

  // Announced again within 10 s of the save: the page is not asked again.
  announce(login, true);
  // Cancelled: the save is forgotten and the lock taken again.
  announce(login, false);
  ASSERT_TRUE(eventually([&] { return inhibitors(login).size() == 1; }, 5s));
  EXPECT_EQ(page.told(), std::vector<std::uint32_t>{1});
  EXPECT_FALSE(se::saved_within(10s));

  // A shutdown the page does not confirm: released about 4 s after asking.
  announce(login, true);
  ASSERT_TRUE(page.wait_told(2));
  EXPECT_EQ(page.told(), (std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(eventually([&] { return inhibitors(login).empty(); }, 7s));
  long held = ms_since(page.told_at(1));
  EXPECT_GE(held, 3900);
  EXPECT_LE(held, 4700);

  // The bus goes away while a lock is held: the watcher lets go of it and
  // ends quietly, and the process lives on.
  announce(login, false);
  ASSERT_TRUE(eventually([&] { return inhibitors(login).size() == 1; }, 5s));
  EXPECT_EQ(watcher.finish(), std::nullopt);
  EXPECT_EQ(testsupport::open_descriptors("pipe:"), pipes_before);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Watchers, RefusedLockIsTriedAgainAtEachCancellation) {
  PrivateBus bus(true);
  auto fake_login = login_manager(bus, R"({"refuse_inhibit": 2})");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  Client login(bus.address());
  Page page;
  page.set_reachable(false);  // no main window: nothing to wait for
  StderrCapture err;
  Running watcher(bus, [on_end = page.on_end()] { return lq::watch_shutdown("Kestrune", on_end); });
  const std::string refused =
      "could not hold shutdown for the save: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: "
      "Inhibitors are refused for now\n";

  ASSERT_TRUE(err.shows(refused));
  EXPECT_TRUE(inhibitors(login).empty());

  // Without a lock the page is still asked before a shutdown.
  announce(login, true);
  ASSERT_TRUE(page.wait_told(1));

  // Every cancellation that finds no lock tries again.
  announce(login, false);
  ASSERT_TRUE(eventually([&] { return count_of(err.text(), refused) == 2; }, 5s));
  announce(login, false);
  ASSERT_TRUE(eventually([&] { return inhibitors(login).size() == 1; }, 5s));

  // A shutdown with no main window releases the lock at once.
  announce(login, true);
  auto announced = Clock::now();
  ASSERT_TRUE(eventually([&] { return inhibitors(login).empty(); }, 2s));
  EXPECT_LT(ms_since(announced), 1500);  // not the 4 s wait
  EXPECT_EQ(page.told(), (std::vector<std::uint32_t>{1, 2}));

  EXPECT_EQ(watcher.finish(), std::nullopt);
  EXPECT_EQ(err.text(), refused + refused);
}

TEST_F(Watchers, ShutdownSignalsCountOnlyFromTheLoginManager) {
  PrivateBus bus(true);
  auto fake_login = login_manager(bus);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  Client login(bus.address());
  Page page;
  page.set_reachable(false);
  StderrCapture err;
  Running watcher(bus, [on_end = page.on_end()] { return lq::watch_shutdown("Kestrune", on_end); });
  ASSERT_TRUE(eventually([&] { return inhibitors(login).size() == 1; }, 5s));

  // Any other client can send the same signal; it must not end the session.
  auto forged = bus.gdbus({"emit", "--system", "-o", kLoginPath, "-s",
                           std::string(kLoginIface) + ".PrepareForShutdown", "true"});
  ASSERT_EQ(forged.code, 0) << forged.err;
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(page.told().empty());
  EXPECT_EQ(inhibitors(login).size(), 1u);

  announce(login, true);
  ASSERT_TRUE(page.wait_told(1));

  // The login manager is replaced: the new owner's signals count.
  fake_login->signal(SIGKILL);
  fake_login->wait(5s);
  fake_login = login_manager(bus);
  Client login2(bus.address());
  EXPECT_TRUE(eventually(
      [&] {
        announce(login2, true);
        return page.told().size() >= 2;
      },
      5s));

  EXPECT_EQ(watcher.finish(), std::nullopt);
  EXPECT_EQ(err.text(), "");
}

// ---------------------------------------------------------------- logout

TEST_F(Watchers, LogoutWaitsForThePageThenAnswersThePortal) {
  PrivateBus bus;
  auto fake_portal = portal(bus);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Client desk(bus.address());
  Page page;
  StderrCapture err;
  Running watcher(bus, [on_end = page.on_end()] { return lq::watch_logout(on_end); });

  ASSERT_TRUE(eventually([&] { return desk.calls(kPortal, kPortalPath, "CreateMonitor").size() == 1; }, 5s));
  EXPECT_EQ(desk.calls(kPortal, kPortalPath, "CreateMonitor")[0],
            "[<''>, <{'handle_token': <'session_end_monitor'>, 'session_handle_token': <'session_end'>}>]");

  // About to end, and the page saves after 0.3 s: answered right after.
  state_changed(desk, "/s/1", "<uint32 2>");
  ASSERT_TRUE(page.wait_told(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(answers(desk).empty()) << "answered before the page saved";
  se::saved(1);
  auto confirmed = Clock::now();
  ASSERT_TRUE(eventually([&] { return answers(desk).size() == 1; }, 2s));
  EXPECT_LT(ms_since(confirmed), 500);  // the 0.9 s wait would end later
  EXPECT_EQ(answers(desk), std::vector<std::string>{answer("/s/1")});
  EXPECT_TRUE(se::saved_within(10s));

  // States other than 2 and 1, and bodies that do not fit, change nothing.
  for (const char* ignored : {"<uint32 3>", "<uint32 0>", "<uint32 7>", "<int32 2>", "<'2'>", "<<uint32 2>>"})
    state_changed(desk, "/s/ignored", ignored);
  desk.emit(kPortal, kPortalPath, kInhibitIface, "StateChanged", "oa{sv}",
            "<objectpath '/s/ignored'>, <{'screensaver-active': <false>}>");
  desk.emit(kPortal, kPortalPath, kInhibitIface, "StateChanged", "s", "<'/s/ignored'>");
  // Running again: the save is forgotten.
  state_changed(desk, "/s/1", "<uint32 1>");
  ASSERT_TRUE(eventually([] { return !se::saved_within(10s); }, 5s));
  EXPECT_EQ(page.told(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(answers(desk).size(), 1u);

  // Two in a row, not confirmed: each its own number, wait and answer.
  auto sent = Clock::now();
  state_changed(desk, "/s/2", "<uint32 2>");
  state_changed(desk, "/s/3", "<uint32 2>");
  ASSERT_TRUE(eventually([&] { return answers(desk).size() == 2; }, 3s));
  long first = ms_since(sent);
  ASSERT_TRUE(eventually([&] { return answers(desk).size() == 3; }, 3s));
  long second = ms_since(sent);
  EXPECT_EQ(page.told(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(answers(desk), (std::vector<std::string>{answer("/s/1"), answer("/s/2"), answer("/s/3")}));
  EXPECT_GE(first, 850);
  EXPECT_LE(first, 1400);
  EXPECT_GE(second, 1750);
  EXPECT_LE(second, 2500);

  // A StateChanged from any other client is ignored.
  page.set_reachable(false);
  auto forged = bus.gdbus({"emit", "--session", "-o", kPortalPath, "-s", std::string(kInhibitIface) + ".StateChanged",
                           "objectpath '/s/forged'", "{'session-state': <uint32 2>}"});
  ASSERT_EQ(forged.code, 0) << forged.err;
  std::this_thread::sleep_for(300ms);
  state_changed(desk, "/s/4", "<uint32 2>");
  ASSERT_TRUE(eventually([&] { return answers(desk).size() == 4; }, 3s));
  EXPECT_EQ(answers(desk).back(), answer("/s/4"));
  EXPECT_EQ(page.told(), (std::vector<std::uint32_t>{1, 2, 3, 4}));

  // An answer the portal refuses is reported, and watching goes on.
  desk.call(kPortal, kPortalPath, kMockIface, "AddMethod",
            "('org.freedesktop.portal.Inhibit', 'QueryEndResponse', 'o', '', "
            "'raise dbus.exceptions.DBusException(\"not now\", name=\"org.freedesktop.portal.Error.Failed\")')");
  state_changed(desk, "/s/5", "<uint32 2>");
  const std::string refused =
      "could not answer the logout: GDBus.Error:org.freedesktop.portal.Error.Failed: not now\n";
  ASSERT_TRUE(err.shows(refused));
  state_changed(desk, "/s/6", "<uint32 2>");
  ASSERT_TRUE(page.wait_told(6));
  ASSERT_TRUE(eventually([&] { return count_of(err.text(), refused) == 2; }, 3s));

  EXPECT_EQ(watcher.finish(), std::nullopt);
  EXPECT_EQ(err.text(), refused + refused);
}

TEST_F(Watchers, PortalAnswersToTheMonitorRequest) {
  lq::set_watchdog_delay_for_tests(300ms);
  const std::string kWarning = "could not watch for logout: the portal has not answered\n";
  struct Case {
    const char* name;
    const char* params;
    std::function<void(PrivateBus&, Client&)> act;  // after CreateMonitor was called
    std::string output;                              // on standard error, exactly
    bool watching;                                   // a logout then reaches the page
  } cases[] = {
      {"granted", "{}", nullptr, "", true},
      {"refused", R"({"code": 2})", nullptr, "could not watch for logout: the portal refused the monitor (2)\n", false},
      {"late", R"({"delay_ms": 600})", nullptr, kWarning, true},
      {"undecodable", R"({"delay_ms": -1})",
       [](PrivateBus&, Client& desk) { desk.call(kPortal, kPortalPath, kMockIface, "Respond", "('s', [<'x'>])"); },
       "could not watch for logout: the portal's answer has type '(s)', but '(ua{sv})' was expected\n", false},
      {"forged refusal, then granted", R"({"delay_ms": -1})",
       [](PrivateBus& bus, Client& desk) {
         auto last = desk.call(kPortal, kPortalPath, kMockIface, "LastRequest", "()");
         ASSERT_TRUE(last);
         const gchar* path = nullptr;
         g_variant_get(last.get(), "(&s)", &path);
         auto forged = bus.gdbus({"emit", "--session", "-o", path, "-s", "org.freedesktop.portal.Request.Response",
                                  "uint32 2", "@a{sv} {}"});
         ASSERT_EQ(forged.code, 0) << forged.err;
         std::this_thread::sleep_for(500ms);
         desk.call(kPortal, kPortalPath, kMockIface, "Respond", "('ua{sv}', [<uint32 0>, <@a{sv} {}>])");
       },
       kWarning, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    se::reset_for_tests();
    PrivateBus bus;
    auto fake_portal = portal(bus, c.params);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Client desk(bus.address());
    Page page;
    page.set_reachable(false);
    StderrCapture err;
    Running watcher(bus, [on_end = page.on_end()] {
      lq::logout_watcher(on_end);
      return std::nullopt;
    });
    ASSERT_TRUE(eventually([&] { return desk.calls(kPortal, kPortalPath, "CreateMonitor").size() == 1; }, 5s));
    if (c.act) c.act(bus, desk);
    // Past the watchdog, and past the late answer.
    std::this_thread::sleep_for(900ms);
    state_changed(desk, "/s/1", "<uint32 2>");
    if (c.watching) {
      EXPECT_TRUE(page.wait_told(1));
      EXPECT_TRUE(eventually([&] { return answers(desk).size() == 1; }, 3s));
      EXPECT_FALSE(watcher.done());
    } else {
      EXPECT_TRUE(eventually([&] { return watcher.done(); }, 3s));
      EXPECT_TRUE(page.told().empty());
    }
    watcher.finish();
    EXPECT_EQ(err.text(), c.output);
  }
}

TEST_F(Watchers, PortalThatIsNotRunningIsStartedAndHeard) {
  ActivatingBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Page page;
  page.set_reachable(false);
  StderrCapture err;
  Running watcher(bus, [on_end = page.on_end()] { return lq::watch_logout(on_end); });

  // The portal's answer comes right after it started: it must count.
  Client desk(bus.address());
  ASSERT_TRUE(eventually([&] { return desk.calls(kPortal, kPortalPath, "CreateMonitor").size() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);
  state_changed(desk, "/s/1", "<uint32 2>");
  EXPECT_TRUE(page.wait_told(1));
  EXPECT_TRUE(eventually([&] { return answers(desk).size() == 1; }, 3s));

  EXPECT_EQ(watcher.finish(), std::nullopt);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Watchers, PortalThatNeverAnswersIsWarnedAboutAfterTenSeconds) {
  PrivateBus bus;
  auto fake_portal = portal(bus, R"({"delay_ms": -1})");
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Client desk(bus.address());
  Page page;
  StderrCapture err;
  Running watcher(bus, [on_end = page.on_end()] {
    lq::logout_watcher(on_end);
    return std::nullopt;
  });
  ASSERT_TRUE(eventually([&] { return desk.calls(kPortal, kPortalPath, "CreateMonitor").size() == 1; }, 5s));
  auto asked = Clock::now();
  const std::string warning = "could not watch for logout: the portal has not answered\n";

  ASSERT_TRUE(err.shows(warning, 12s));
  long after = ms_since(asked);
  EXPECT_GE(after, 9800);
  EXPECT_LE(after, 10800);
  // It only warns: the watcher keeps waiting until the bus goes away.
  EXPECT_FALSE(watcher.done());
  watcher.finish();
  EXPECT_EQ(err.text(), warning + "could not watch for logout: the portal never answered\n");
}

// ---------------------------------------------------------------- both

TEST_F(Watchers, MissingBusOrServiceIsReported) {
  lq::set_watchdog_delay_for_tests(200ms);
  PrivateBus empty;  // a bus where no portal runs
  struct Case {
    const char* name;
    const char* variable;
    std::string address;
    std::function<void()> run;
    std::string output;
  } cases[] = {
      {"no system bus", "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus",
       [] { lq::shutdown_watcher("Kestrune", Page().on_end()); },
       "could not watch for shutdown: Could not connect: No such file or directory\n"},
      {"no session bus", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus",
       [] { lq::logout_watcher(Page().on_end()); },
       "could not watch for logout: Could not connect: No such file or directory\n"},
      {"no portal", "DBUS_SESSION_BUS_ADDRESS", empty.address(), [] { lq::logout_watcher(Page().on_end()); },
       "could not watch for logout: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
       "org.freedesktop.portal.Desktop was not provided by any .service files\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv(c.variable, c.address.c_str(), 1);
    StderrCapture err;
    c.run();
    std::this_thread::sleep_for(400ms);  // no watchdog was started
    EXPECT_EQ(err.text(), c.output);
  }
}

// The shutdown watcher takes its lock at once; the logout watcher asks the
// portal only once it is let go (the main window's first page has loaded).
TEST_F(Watchers, WatchStartsTheShutdownWatcherAtOnceAndTheLogoutWatcherWhenLetGo) {
  PrivateBus system_bus(true);
  PrivateBus session_bus;
  auto fake_login = login_manager(system_bus);
  auto fake_portal = portal(session_bus);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str(), 1);
  Client login(system_bus.address());
  Client desk(session_bus.address());
  Page page;
  page.set_reachable(false);
  StderrCapture err;

  std::promise<void> page_loaded;
  lq::watch("Kestrune", page.on_end(), page_loaded.get_future().share());
  EXPECT_TRUE(eventually([&] { return inhibitors(login) == std::vector<std::string>{kLock}; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(desk.calls(kPortal, kPortalPath, "CreateMonitor").empty());
  page_loaded.set_value();
  EXPECT_TRUE(eventually([&] { return desk.calls(kPortal, kPortalPath, "CreateMonitor").size() == 1; }, 5s));
  state_changed(desk, "/s/1", "<uint32 2>");
  EXPECT_TRUE(eventually([&] { return answers(desk).size() == 1; }, 3s));

  // Both end quietly with their buses.
  system_bus.kill();
  session_bus.kill();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(err.text(), "");
}
