// Desktop notifications: the repeat groups, the exact Notify call and the
// answers, against python3-dbusmock's notification server and against a
// small GDBus server of our own for what the mock cannot do (a reply held
// back, an error reply, a signal before the reply, the bus going away).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <future>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notify/notify.h"
#include "notify/repeats.h"
#include "support/process_figures.h"
#include "support/bus.h"

using namespace std::chrono_literals;
namespace notify = kestrune::notify;
namespace repeats = kestrune::notify::repeats;
using testsupport::eventually;
using testsupport::PrivateBus;

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// ---------------------------------------------------------------------------
// Repeat groups on their own.

TEST(Repeats, AGroupReportsOnceAndItsTagIsFreedThen) {
  // A first call with again false has nothing to replace and no earlier entry. A call with again
  // true joins a group only once that group's id has been recorded by shown_as, so `early` opens a
  // second group. shown_as with the stale group is ignored, and `joined` then gets id 5 and
  // early's group.
  auto first = repeats::take("r|1", false);
  EXPECT_FALSE(first.replace_id);
  EXPECT_FALSE(first.previous);
  // Before the first show returns, "again" cannot join: a new group.
  auto early = repeats::take("r|1", true);
  EXPECT_NE(early.group, first.group);
  repeats::shown_as("r|1", first.group, 4);  // too late: the tag moved on
  repeats::shown_as("r|1", early.group, 5);
  auto joined = repeats::take("r|1", true);
  EXPECT_EQ(joined.replace_id, 5u);
  EXPECT_EQ(joined.group, early.group);
  // finish returns true for the first call of a group to finish and false for every later one,
  // even though `early` and `joined` share the group.
  EXPECT_TRUE(repeats::finish("r|1", joined.group));
  EXPECT_FALSE(repeats::finish("r|1", early.group));
  // The group answered: the next "again" starts afresh.
  auto fresh = repeats::take("r|1", true);
  // Group numbers keep rising, so a group that has answered is never reused for the tag.
  EXPECT_FALSE(fresh.replace_id);
  EXPECT_GT(fresh.group, joined.group);
}

// undo takes the tag back to its entry from before the take: the recorded {9, a.group} for "u|1",
// and no entry at all for "u|2", which had none.
TEST(Repeats, UndoPutsBackTheEntryOfBeforeTheCall) {
  auto a = repeats::take("u|1", false);
  repeats::shown_as("u|1", a.group, 9);
  auto b = repeats::take("u|1", false);
  repeats::undo("u|1", b);
  {
    // STATE guards state(); each read of the showing map holds it.
    std::lock_guard lock(repeats::STATE);
    EXPECT_EQ(repeats::state().showing.at("u|1"), (repeats::Showing{9, a.group}));
  }
  auto c = repeats::take("u|2", false);
  repeats::undo("u|2", c);
  std::lock_guard lock(repeats::STATE);
  EXPECT_EQ(repeats::state().showing.count("u|2"), 0u);
}

// ---------------------------------------------------------------------------
// Calls and their answers.

struct Answer {
  // Carries one outcome from notify's callback thread to the test thread; mu guards out, and cv
  // wakes wait() when out is set.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<fw::Outcome> out;

  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    // The predicate form returns at once if the outcome came before wait began, and survives
    // spurious wake-ups. It returns false after the limit.
    return cv.wait_for(lock, limit, [&] { return out.has_value(); });
  }
  bool done() {
    std::lock_guard lock(mu);
    return out.has_value();
  }
  fw::Json value() {
    std::lock_guard lock(mu);
    // The placeholder text makes a test comparison fail with a readable value, instead of
    // dereferencing an empty outcome.
    return out && out->value ? *out->value : fw::Json("<no value>");
  }
  std::string error() {
    std::lock_guard lock(mu);
    return out && out->error ? *out->error : "<no error>";
  }
};

struct Shell {
  std::atomic<int> windows_shown{0};

  // The host's callback only counts calls, so tests can check how often notify asked to bring the
  // window forward.
  notify::Host host() {
    return notify::Host{"Kestrune", "kestrune", [this] { ++windows_shown; }};
  }
  std::shared_ptr<Answer> show(const notify::Request& r) {
    // The Answer is shared with the callback, so it stays alive even if the test drops the
    // returned pointer first.
    auto a = std::make_shared<Answer>();
    notify::show(host(), r, [a](fw::Outcome out) {
      std::lock_guard lock(a->mu);
      a->out = std::move(out);
      a->cv.notify_all();
    });
    return a;
  }
};

// Fills the Request in its field order: title, body, actions, open_on_click, replaces, again. The
// defaults leave every option unset.
notify::Request request(std::vector<notify::NotificationAction> actions, std::optional<bool> open_on_click = {},
                        std::optional<std::string> replaces = {}, std::optional<bool> again = {},
                        std::string body = "Body") {
  return notify::Request{"Title", std::move(body), std::move(actions), open_on_click, std::move(replaces), again};
}

// counts().waiting counts calls that have their id and now wait for a signal. Calls with nothing
// to wait for answer at once and never enter it, and a call still waiting for its Notify reply is
// not yet counted.
bool waiting_calls(std::size_t n) {
  return eventually([&] { return notify::testing::counts().waiting == n; }, 20s);
}

// A private session bus with dbusmock's notification server on it.
class WithMock : public ::testing::Test {
 protected:
  // The address is set before the mock starts, so notify's next connection reaches this private
  // bus. params goes to the notification template's -p option.
  void start(const std::string& params = "{}") {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    mock_ = testsupport::start_dbusmock(bus_, {"-t", "notification_daemon", "-p", params}, kName, false);
  }
  // Asks the mock for every Notify call it recorded, in GVariant text form, which the tests search
  // by substring.
  std::string calls() {
    return bus_.gdbus({"call", "-e", "-d", kName, "-o", kPath, "-m", "org.freedesktop.DBus.Mock.GetMethodCalls", "Notify"})
        .out;
  }
  void emit(const std::string& member, const std::string& signature, const std::string& args) {
    // EmitSignal has the mock send `member` on the notifications interface, with `args` parsed as
    // GVariant text of `signature`.
    auto r = bus_.gdbus({"call", "-e", "-d", kName, "-o", kPath, "-m", "org.freedesktop.DBus.Mock.EmitSignal", kName,
                         member, signature, args});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void click(std::uint32_t id, const std::string& key) {
    emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'" + key + "'>]");
  }
  // The reason argument is fixed; the tests only look at the id.
  void close(std::uint32_t id) { emit("NotificationClosed", "uu", "[<uint32 " + std::to_string(id) + ">, <uint32 2>]"); }

  PrivateBus bus_;
  std::unique_ptr<testsupport::Process> mock_;
  Shell shell_;
};

// The mock numbers notifications from 1 in call order, so plain holds 1 and the three later calls
// hold 2, 3 and 4. The closes at the end answer those three.
TEST_F(WithMock, TheNotifyCallIsExactAndAnOpenOnClickCallListsDefault) {
  start();
  auto plain = shell_.show(request({}));
  ASSERT_TRUE(plain->wait());
  EXPECT_EQ(plain->value(), fw::Json());
  auto buttons = shell_.show(request({{"yes", "Yes"}, {"no", "No"}}));
  auto on_click = shell_.show(request({}, true));
  auto own_default = shell_.show(request({{"default", "Go"}}, true));
  ASSERT_TRUE(waiting_calls(3));
  std::string c = calls();
  // The exact argument list of a plain call: app name, replaces id 0, the executable name as icon,
  // title, body, no actions, no hints and timeout -1.
  EXPECT_NE(c.find("[<'Kestrune'>, <uint32 0>, <'kestrune'>, <'Title'>, <'Body'>, <@as []>, <@a{sv} {}>, <-1>]"),
            std::string::npos) << c;
  EXPECT_NE(c.find("<['yes', 'Yes', 'no', 'No']>, <@a{sv} {}>, <-1>]"), std::string::npos) << c;
  // open_on_click adds a default action labelled Open. When the page gives its own default, that
  // pair goes out as given and no second default is added.
  EXPECT_NE(c.find("<['default', 'Open']>"), std::string::npos) << c;
  EXPECT_NE(c.find("<['default', 'Go']>"), std::string::npos) << c;
  EXPECT_EQ(c.find("'Go', 'default'"), std::string::npos) << c;
  for (std::uint32_t id : {2u, 3u, 4u}) close(id);
  for (auto& a : {buttons, on_click, own_default}) ASSERT_TRUE(a->wait());
}

struct SignalCase {
  const char* name;
  std::vector<notify::NotificationAction> actions;
  bool open_on_click;
  // With closed true, key is unused.
  bool closed;      // NotificationClosed; else ActionInvoked with `key`
  std::string key;
  // nullptr stands for a JSON null answer.
  fw::Json answer;
  int windows;      // how often the main window was brought forward
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Answers : public WithMock, public ::testing::WithParamInterface<SignalCase> {};

// Each test starts a fresh mock, so the call under test holds id 1.
TEST_P(Answers, ASignalForTheIdAnswersTheCall) {
  const auto& c = GetParam();
  start();
  auto a = shell_.show(request(c.actions, c.open_on_click));
  ASSERT_TRUE(waiting_calls(1));
  close(99);  // another notification's signal is skipped
  click(98, "yes");
  if (c.closed)
    close(1);
  else
    click(1, c.key);
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->value(), c.answer) << a->error();
  EXPECT_EQ(shell_.windows_shown.load(), c.windows);
}

// The rows show the mapping. A "default" click answers "open" and raises the window, whether
// open_on_click asked for it or buttons were shown. An "open" button does the same. A page's own
// default with open_on_click answers "default" without raising. An unknown key answers null. A
// close answers "__closed" only if that action was offered, else null.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        SignalCase{"AButton", {{"yes", "Yes"}, {"no", "No"}}, false, false, "no", "no", 0},
        SignalCase{"BodyClickOpens", {}, true, false, "default", "open", 1},
        SignalCase{"BodyClickWithButtons", {{"yes", "Yes"}}, false, false, "default", "open", 1},
        SignalCase{"AnOpenButton", {{"open", "Show"}}, false, false, "open", "open", 1},
        SignalCase{"ThePagesOwnDefault", {{"default", "Go"}}, true, false, "default", "default", 0},
        SignalCase{"AnUnknownKey", {{"yes", "Yes"}}, false, false, "other", nullptr, 0},
        SignalCase{"ClosedWithAClosedButton", {{"__closed", "x"}}, false, true, "", "__closed", 0},
        SignalCase{"ClosedWithout", {{"yes", "Yes"}}, false, true, "", nullptr, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WithMock, ARepeatReplacesInPlaceAndOneCallOfTheGroupAnswers) {
  start();
  // again is unset here, so this call starts the "task-1|" group. The second call, with again
  // true, joins it once id 1 is recorded.
  auto first = shell_.show(request({{"done", "Done"}}, {}, "task-1|", {}));
  ASSERT_TRUE(waiting_calls(1));
  auto again = shell_.show(request({{"done", "Done"}}, {}, "task-1|", true));
  ASSERT_TRUE(waiting_calls(2));
  std::string c = calls();
  // The second Notify carries replaces id 1, so the server updates the first notification in
  // place.
  EXPECT_NE(c.find("<uint32 1>, <'kestrune'>"), std::string::npos) << c;  // replaces id 1
  click(1, "done");
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(again->wait());
  // Either call may be the one that reports "done"; the other answers null. Sorting makes the
  // check independent of that order.
  std::vector<fw::Json> got{first->value(), again->value()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<fw::Json>{nullptr, "done"}));
  // The group has answered: a further "again" shows a new notification.
  auto later = shell_.show(request({{"done", "Done"}}, {}, "task-1|", true));
  // The new group's notification gets id 2 from the mock, and closing it answers the call.
  ASSERT_TRUE(waiting_calls(1));
  close(2);
  ASSERT_TRUE(later->wait());
}

TEST_F(WithMock, OnlyTheReportingCallOfAGroupBringsTheWindowForward) {
  start();
  auto first = shell_.show(request({}, true, "task-2|", {}));
  ASSERT_TRUE(waiting_calls(1));
  auto again = shell_.show(request({}, true, "task-2|", true));
  ASSERT_TRUE(waiting_calls(2));
  click(1, "default");
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(again->wait());
  // Both calls of the group answer, but the window is raised once, by the call that reports.
  EXPECT_EQ(shell_.windows_shown.load(), 1);
}

TEST_F(WithMock, ABurstOfWaitingCallsAllShowAndHoldNoThreads) {
  // More than a bus lets one client have replies pending (128 by default).
  constexpr std::size_t kCalls = 300;
  start();
  // The warm-up call makes one-time threads start before the baseline count is taken.
  auto warm = shell_.show(request({}));
  ASSERT_TRUE(warm->wait());
  int before = testsupport::thread_count();
  std::vector<std::shared_ptr<Answer>> answers;
  for (std::size_t i = 0; i < kCalls; ++i)
    answers.push_back(shell_.show(request({{"done", "Done"}}, {}, "burst-" + std::to_string(i) + "|", {})));
  ASSERT_TRUE(waiting_calls(kCalls));
  // Waiting calls must not each hold a thread: after 300 calls, the thread count is no higher than
  // before them.
  EXPECT_LE(testsupport::thread_count(), before);
  for (auto& a : answers) EXPECT_FALSE(a->done()) << a->error();
}

TEST_F(WithMock, ACallThatDoesNotWaitKeepsNoRepeatState) {
  start();
  // No actions and open_on_click false leave nothing to wait for, so the call answers null at
  // once. Its tag, despite again, leaves no showing entry.
  auto a = shell_.show(request({}, false, "quiet|", true));
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->value(), fw::Json());
  std::lock_guard lock(repeats::STATE);
  EXPECT_EQ(repeats::state().showing.count("quiet|"), 0u);
}

TEST_F(WithMock, MarkupInTheBodyIsEscapedWhenTheServerReadsIt) {
  start();
  // The mock's default capabilities are used here; the other test limits them to "body actions",
  // which turns the escaping off.
  auto a = shell_.show(request({}, {}, {}, {}, "Milk & <b>eggs</b> <a href=\"x\">"));
  ASSERT_TRUE(a->wait());
  EXPECT_NE(calls().find("'Milk &amp; &lt;b&gt;eggs&lt;/b&gt; &lt;a href=\"x\"&gt;'"), std::string::npos) << calls();
}

TEST_F(WithMock, TheBodyGoesUnchangedToAServerWithoutMarkup) {
  start(R"({"capabilities": "body actions"})");
  auto a = shell_.show(request({}, {}, {}, {}, "Milk & <b>eggs</b>"));
  ASSERT_TRUE(a->wait());
  EXPECT_NE(calls().find("'Milk & <b>eggs</b>'"), std::string::npos) << calls();
}

TEST(NotifyCalls, AnExecutableNameThatIsNotTextFailsTheCall) {
  auto a = std::make_shared<Answer>();
  // The byte 0xff makes the executable name invalid UTF-8. The call fails before any bus is
  // needed, with an error that names a panicked task.
  notify::show(notify::Host{"Kestrune", std::string("k\xff"), {}}, request({}), [a](fw::Outcome out) {
    std::lock_guard lock(a->mu);
    a->out = std::move(out);
    a->cv.notify_all();
  });
  ASSERT_TRUE(a->wait());
  EXPECT_TRUE(a->error().starts_with("task ")) << a->error();
  EXPECT_NE(a->error().find(" panicked with message \""), std::string::npos) << a->error();
}

// ---------------------------------------------------------------------------
// A notification server of our own: it holds every Notify call until the
// test answers it, with an id or an error, and sends signals when told.

class HeldServer {
 public:
  // The server runs its connection on its own thread and main context, so it replies and emits
  // signals while the test thread blocks. The constructor waits until registration and name
  // request have finished.
  explicit HeldServer(const std::string& address) : ctx_(g_main_context_new()) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    // `ready` is a local captured by reference. That holds because the thread touches it only
    // before set_value, and the constructor blocks on the future until then.
    thread_ = std::thread([this, address, &ready] {
      // Making ctx_ the thread default ties the connection's dispatch and on_call to this thread's
      // loop.
      g_main_context_push_thread_default(ctx_);
      GError* e = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
      if (!conn_) {
        g_clear_error(&e);
        g_main_context_pop_thread_default(ctx_);
        ready.set_value(false);
        return;
      }
      // The process must not exit when the test kills the bus under a live connection.
      g_dbus_connection_set_exit_on_close(conn_, FALSE);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.Notifications'>"
          "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
          "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
          "</interface></node>",
          nullptr);
      // The vtable is static because the registration keeps pointing at it. Only method calls are
      // handled.
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      // The registration holds its own reference to the interface info, so the node can be
      // released here.
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // ok_ tells whether the name request got any reply; the reply's content is not checked.
      if (r) g_variant_unref(r);
      loop_ = g_main_loop_new(ctx_, FALSE);
      // loop_ is written before set_value, so the destructor, which runs after the future
      // returned, sees it.
      ready.set_value(r != nullptr);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ok_ = up.get();
  }
  // Quitting through g_main_context_invoke runs on the server thread, where the loop runs. Notify
  // calls still held are then answered with id 0, so their invocations are released.
  ~HeldServer() {
    if (loop_) {
      g_main_context_invoke(ctx_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    }
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto* inv : held_)
      if (inv) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 0u));
    if (conn_) g_object_unref(conn_);
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return ok_; }

  // Entries that were answered are set to null, not erased, so this counts every Notify received
  // and indices stay stable.
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // The arguments of the n-th Notify call, printed.
  std::string args(std::size_t n) {
    std::lock_guard lock(mu_);
    return n < printed_.size() ? printed_[n] : "";
  }
  // Each held call can be answered once: with() asserts the entry is still present and then clears
  // it.
  void reply(std::size_t n, std::uint32_t id) { with(n, [id](GDBusMethodInvocation* inv) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id)); }); }
  void refuse(std::size_t n) { with(n, [](GDBusMethodInvocation* inv) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Notifications.Error.Refused", "no notifications now"); }); }
  // No destination is given, so the signal is broadcast from the server's connection.
  void click(std::uint32_t id, const char* key) {
    g_dbus_connection_emit_signal(conn_, nullptr, kPath, kName, "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
  }

 private:
  template <class F>
  void with(std::size_t n, F f) {
    std::lock_guard lock(mu_);
    ASSERT_LT(n, held_.size());
    ASSERT_NE(held_[n], nullptr);
    f(held_[n]);
    held_[n] = nullptr;
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<HeldServer*>(p);
    // GetCapabilities answers an empty list. Every other call, which can only be Notify, is kept
    // unanswered.
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* none[] = {nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", none));
      return;
    }
    // Printed without type annotations, so tests match text such as "('Kestrune', 0, ".
    gchar* text = g_variant_print(params, FALSE);
    std::lock_guard lock(self->mu_);
    self->printed_.push_back(text);
    g_free(text);
    self->held_.push_back(inv);
  }

  GMainContext* ctx_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<std::string> printed_;
};

class WithHeldServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address must be set before any show, so notify connects to this bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    server_ = std::make_unique<HeldServer>(bus_->address());
    ASSERT_TRUE(server_->ok());
  }
  bool held(std::size_t n) { return eventually([&] { return server_->held() == n; }, 20s); }

  // The bus sits behind a pointer so a test can kill it and put up a fresh one.
  std::unique_ptr<PrivateBus> bus_ = std::make_unique<PrivateBus>();
  std::unique_ptr<HeldServer> server_;
  Shell shell_;
};

TEST_F(WithHeldServer, ARepeatBeforeTheFirstIdIsKnownMakesTwoGroups) {
  auto first = shell_.show(request({{"ok", "OK"}}, {}, "task-3|", {}));
  ASSERT_TRUE(held(1));
  auto again = shell_.show(request({{"ok", "OK"}}, {}, "task-3|", true));
  ASSERT_TRUE(held(2));
  // The first call has no id yet when the second is sent, so the second replaces nothing and
  // starts its own group.
  EXPECT_NE(server_->args(1).find("('Kestrune', 0, "), std::string::npos) << server_->args(1);  // nothing to replace
  server_->reply(0, 11);
  server_->reply(1, 12);
  // Both calls now hold their ids, 11 and 12, and each answers only to a click on its own id.
  ASSERT_TRUE(waiting_calls(2));
  server_->click(11, "ok");
  server_->click(12, "ok");
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(again->wait());
  EXPECT_EQ(first->value(), "ok");
  EXPECT_EQ(again->value(), "ok");
}

TEST_F(WithHeldServer, ARefusedNotifyLeavesTheStateAsBefore) {
  auto first = shell_.show(request({{"ok", "OK"}}, {}, "task-4|", {}));
  ASSERT_TRUE(held(1));
  server_->reply(0, 21);
  ASSERT_TRUE(waiting_calls(1));
  auto refused = shell_.show(request({{"ok", "OK"}}, {}, "task-4|", true));
  ASSERT_TRUE(held(2));
  // The refused call undoes its take, so the tag's entry again records id 21 for the first call's
  // group.
  server_->refuse(1);
  ASSERT_TRUE(refused->wait());
  EXPECT_EQ(refused->error(), "GDBus.Error:org.freedesktop.Notifications.Error.Refused: no notifications now");
  // A further repeat replaces the first notification, as if the refused one never was.
  auto again = shell_.show(request({{"ok", "OK"}}, {}, "task-4|", true));
  ASSERT_TRUE(held(3));
  // The third call replaces 21 and joins the first call's group, so one of the two answers "ok"
  // and the other null.
  EXPECT_NE(server_->args(2).find("('Kestrune', 21, "), std::string::npos) << server_->args(2);
  server_->reply(2, 21);
  ASSERT_TRUE(waiting_calls(2));
  server_->click(21, "ok");
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(again->wait());
  std::vector<fw::Json> got{first->value(), again->value()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<fw::Json>{nullptr, "ok"}));
}

TEST_F(WithHeldServer, ASignalBeforeTheReplyIsNotMissed) {
  auto a = shell_.show(request({{"yes", "Yes"}}));
  ASSERT_TRUE(held(1));
  // This click comes before the id is known, so notify must keep it until the reply arrives.
  server_->click(31, "yes");
  // The signal reaches the client before the reply does: both go out on one
  // connection in this order.
  server_->reply(0, 31);
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->value(), "yes");
}

TEST_F(WithHeldServer, ALostBusAnswersNullAndTheNextCallConnectsAfresh) {
  auto a = shell_.show(request({{"yes", "Yes"}}, {}, "task-5|", {}));
  ASSERT_TRUE(held(1));
  server_->reply(0, 41);
  ASSERT_TRUE(waiting_calls(1));
  // The call already holds id 41, so dropping the server leaves nothing held. Killing the bus then
  // answers the waiting call with null.
  server_.reset();
  bus_->kill();
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->value(), fw::Json());
  EXPECT_EQ(notify::testing::counts().waiting, 0u);

  bus_ = std::make_unique<PrivateBus>();
  // The environment points at the new bus before the next show, so notify reconnects there.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  server_ = std::make_unique<HeldServer>(bus_->address());
  ASSERT_TRUE(server_->ok());
  // The lost call counted as its group's answer: this one starts a new group.
  auto b = shell_.show(request({{"yes", "Yes"}}, {}, "task-5|", true));
  ASSERT_TRUE(held(1));
  // Replaces id 0 shows the lost call's id was not kept for the tag.
  EXPECT_NE(server_->args(0).find("('Kestrune', 0, "), std::string::npos) << server_->args(0);
  server_->reply(0, 1);
  ASSERT_TRUE(waiting_calls(1));
  server_->click(1, "yes");
  ASSERT_TRUE(b->wait());
  EXPECT_EQ(b->value(), "yes");
}

}  // namespace
