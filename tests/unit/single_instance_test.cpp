/*
 * Tests the single-instance guard over a private D-Bus bus. Covered are the bus name and object
 * path built from the identifier, a second claim forwarding its arguments and working directory to
 * the first instance's handler, the failures of that forwarding, the same-user rule, the case of
 * no reachable bus, and the component inside an app. The component tests start this same binary
 * again with FW_SINGLE_INSTANCE_CHILD set, and the child reports its outcome only through its exit
 * status. Received gathers a handler's calls under a mutex, and EnvVar changes one environment
 * variable for one scope.
 */
#include "framework/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/detail.h"
#include "support/bus.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace si = fw::single_instance;
using testsupport::PrivateBus;
using testsupport::Process;
using testsupport::TempDir;

// A second launch as a real process: a fresh copy of this test binary runs
// the component's initialisation and ends before the test runner starts.
// Status 0 is the hand-over; 7 means it became a first instance; 101 a
// failed build (the error on standard error).
[[maybe_unused]] const bool second_launch_child = [] {
  // Without the variable this initialiser does nothing, and the binary runs its tests as usual.
  const char* id = std::getenv("FW_SINGLE_INSTANCE_CHILD");
  if (!id) return false;
  // A minimal app built around the identifier from the environment, so the child claims the same
  // name as the parent's component.
  auto core = std::make_shared<fw::detail::AppCore>();
  core->ctx.config.identifier = id;
  fw::AppHandle app(core);
  // The handler is empty. In the child only the claim's outcome matters, not anything it would
  // receive.
  fw::SingleInstance component([](fw::AppHandle, std::vector<std::string>, std::string) {});
  auto err = component.initialize(app, fw::Json());
  if (err) {
    std::fprintf(stderr, "%s\n", err->c_str());
    // _exit runs no static destructors or atexit handlers, so the child stops here without
    // starting gtest. stderr is unbuffered, so the message has already been written.
    _exit(101);
  }
  // Reaching this line means initialize returned no error and did not end the process.
  _exit(7);
}();

// Path of the running test binary, so a second launch runs this same binary and reaches
// second_launch_child.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Only the name pointer is kept, so the name must outlive the object. The destructor restores the
// earlier value, or unsets the variable if it was absent before.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What the first instance's handler saw.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> cwds;
  std::vector<std::thread::id> threads;

  // The returned handler captures this, so a Received must outlive every claim that uses it. The
  // optional delay sleeps before recording, which lets a test show that the caller waits for the
  // handler to return.
  si::Handler handler(std::chrono::milliseconds delay = {}) {
    return [this, delay](std::vector<std::string> argv, std::string cwd) {
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu);
      argvs.push_back(std::move(argv));
      cwds.push_back(std::move(cwd));
      // Recorded so a test can check that the handler ran on a thread other than the test's own.
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return argvs.size();
  }
};

// Runs gdbus to ask the bus daemon whether any connection owns name. It only searches the output
// for true, so a failed call also reads as false.
bool name_has_owner(PrivateBus& bus, const std::string& name) {
  auto r = bus.gdbus({"call", "--address", bus.address(), "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                      "-m", "org.freedesktop.DBus.NameHasOwner", name});
  return r.out.find("true") != std::string::npos;
}

// The bus name appends .SingleInstance to the identifier. The path turns dots into slashes and
// hyphens into underscores, so com.example.my-app becomes /com/example/my_app/SingleInstance.
TEST(SingleInstanceContract, NamesFollowTheIdentifier) {
  struct Row {
    std::string identifier, name, path;
  };
  for (const auto& row : std::vector<Row>{
           {"app.kestrune", "app.kestrune.SingleInstance", "/app/kestrune/SingleInstance"},
           {"com.example.my-app", "com.example.my-app.SingleInstance", "/com/example/my_app/SingleInstance"},
           {"org.a-b-c.x", "org.a-b-c.x.SingleInstance", "/org/a_b_c/x/SingleInstance"},
       }) {
    EXPECT_EQ(si::bus_name(row.identifier), row.name);
    EXPECT_EQ(si::object_path(si::bus_name(row.identifier)), row.path);
  }
}

TEST(SingleInstanceHandOver, SecondLaunchReachesTheFirstOnItsBusThread) {
  PrivateBus bus;
  Received got;
  // This handler sleeps 300 ms. The second claim returning only after recording shows that it
  // waits for the handler.
  auto first =
      si::claim(bus.address(), "org.example.hand-over", {"first"}, "/", got.handler(std::chrono::milliseconds(300)));
  ASSERT_EQ(first.kind, si::Claim::Kind::Primary);

  // What other programs see of the object on the bus is the contract.
  auto intro = bus.gdbus({"introspect", "--address", bus.address(), "-d", "org.example.hand-over.SingleInstance", "-o",
                          "/org/example/hand_over/SingleInstance"});
  EXPECT_NE(intro.out.find("interface org.SingleInstance.DBus {"), std::string::npos) << intro.out << intro.err;
  EXPECT_NE(intro.out.find("ExecuteCallback(in  as argv,\n"), std::string::npos) << intro.out;
  EXPECT_NE(intro.out.find("in  s cwd);"), std::string::npos) << intro.out;

  // The second launch's bytes that are not UTF-8 arrive replaced; it gets
  // its answer only once the handler has returned (the handler sleeps).
  auto second = si::claim(bus.address(), "org.example.hand-over",
                          {"/usr/bin/app", "app.kestrune://auth/?code=1", "caf\xe9"}, "/home/u/d\xff",
                          got.handler());
  EXPECT_EQ(second.kind, si::Claim::Kind::HandedOver) << second.error;
  // Checked straight after claim returns, with no waiting, so the handler must already have
  // recorded the call.
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.argvs[0],
            (std::vector<std::string>{"/usr/bin/app", "app.kestrune://auth/?code=1", "caf\xEF\xBF\xBD"}));
  EXPECT_EQ(got.cwds[0], "/home/u/d\xEF\xBF\xBD");
  // The handler ran on a thread of the claim, not on the test thread that made it.
  EXPECT_NE(got.threads[0], std::this_thread::get_id());

  // Released, the name is free for the next first instance.
  first.guard->release();
  // Once released, the name has no owner, so the next claim on that name is Primary.
  EXPECT_FALSE(name_has_owner(bus, "org.example.hand-over.SingleInstance"));
  auto third = si::claim(bus.address(), "org.example.hand-over", {"third"}, "", got.handler());
  EXPECT_EQ(third.kind, si::Claim::Kind::Primary);
}

TEST(SingleInstanceHandOver, CallFailuresFailTheSecondLaunch) {
  PrivateBus bus;
  {
    SCOPED_TRACE("the first instance's handler fails");
    auto first = si::claim(bus.address(), "org.example.failing", {"first"}, "/",
                           [](std::vector<std::string>, std::string) { throw std::runtime_error("boom"); });
    ASSERT_EQ(first.kind, si::Claim::Kind::Primary);
    // Claims that are expected to hand over, fail or be skipped pass no handler.
    auto second = si::claim(bus.address(), "org.example.failing", {"second"}, "/", nullptr);
    EXPECT_EQ(second.kind, si::Claim::Kind::Failed);
    EXPECT_EQ(second.error.rfind("failed to forward arguments to the running instance: ", 0), 0u) << second.error;
    EXPECT_NE(second.error.find("boom"), std::string::npos) << second.error;
  }
  {
    SCOPED_TRACE("the name's owner has no hand-over object");
    // A mock service owns the name but serves only an unrelated interface at /, so the forwarding
    // call has no object to reach.
    auto mock = testsupport::start_dbusmock(bus, {"org.example.squatter.SingleInstance", "/", "org.example.Nothing"},
                                            "org.example.squatter.SingleInstance", false);
    auto second = si::claim(bus.address(), "org.example.squatter", {"second"}, "/", nullptr);
    EXPECT_EQ(second.kind, si::Claim::Kind::Failed);
    EXPECT_EQ(second.error.rfind("failed to forward arguments to the running instance: ", 0), 0u) << second.error;
  }
}

TEST(SingleInstanceHandOver, OnlyPeersOfTheSameUserAreHeard) {
  // Switching to another user with setpriv needs root.
  if (getuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  PrivateBus bus;
  Received got;
  auto first = si::claim(bus.address(), "org.example.peers", {"first"}, "/", got.handler());
  ASSERT_EQ(first.kind, si::Claim::Kind::Primary);
  // Let another user reach the bus socket.
  std::string addr = bus.address();
  // Takes the socket path out of a unix:path=... address, stopping at the next comma.
  std::string path = addr.substr(addr.find("path=") + 5);
  path = path.substr(0, path.find(','));
  // Opens the socket's folder to other users, so that the stranger's call reaches the first
  // instance and is refused there, not by file permissions.
  chmod(fs::path(path).parent_path().c_str(), 0755);

  auto call = [&](std::vector<std::string> prefix) {
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a : {"gdbus", "call", "--address", addr.c_str(), "-d", "org.example.peers.SingleInstance", "-o",
                          "/org/example/peers/SingleInstance", "-m", "org.SingleInstance.DBus.ExecuteCallback",
                          "['x', 'app.kestrune://auth/?code=1']", "/tmp"})
      argv.push_back(a);
    return testsupport::run(argv);
  };
  // Runs gdbus under other user and group ids with no supplementary groups.
  auto stranger = call({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_NE(stranger.code, 0);
  EXPECT_NE(stranger.err.find("AccessDenied"), std::string::npos) << stranger.err;
  // The refused call must not reach the handler.
  EXPECT_EQ(got.count(), 0u);

  auto same_user = call({});
  EXPECT_EQ(same_user.code, 0) << same_user.err;
  EXPECT_EQ(got.count(), 1u);
}

TEST(SingleInstanceBus, NoUsableSessionBusMeansNoGuard) {
  TempDir runtime;  // no "bus" socket in it
  EnvVar display("DISPLAY", std::nullopt);  // no X11 autolaunch either
  EnvVar xdg("XDG_RUNTIME_DIR", runtime.path());
  {
    // Unset, empty and malformed addresses all give no session bus address.
    EnvVar address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(si::session_bus_address(), std::nullopt);
  }
  {
    EnvVar address("DBUS_SESSION_BUS_ADDRESS", "");
    EXPECT_EQ(si::session_bus_address(), std::nullopt);
  }
  {
    EnvVar address("DBUS_SESSION_BUS_ADDRESS", "no bus here");
    EXPECT_EQ(si::session_bus_address(), std::nullopt);
  }
  // An address nobody listens on: the name request fails, the guard is off.
  auto claim = si::claim("unix:path=" + runtime.path() + "/nobody", "org.example.gone", {"x"}, "/", nullptr);
  // When the bus cannot be reached, the result is Skipped, not Failed.
  EXPECT_EQ(claim.kind, si::Claim::Kind::Skipped);
}

// The component runs in this process as the first instance. This binary is then launched as a
// second one with the same identifier and bus, and must exit 0 after handing over.
TEST(SingleInstanceComponent, SecondProcessHandsOverAndExitsZero) {
  PrivateBus bus;
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto core = std::make_shared<fw::detail::AppCore>();
  core->ctx.config.identifier = "org.example.component";
  fw::AppHandle app(core);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got_argv;
  std::string got_cwd;
  bool got_app = false;
  fw::SingleInstance component([&](fw::AppHandle handle, std::vector<std::string> argv, std::string cwd) {
    std::lock_guard lock(mu);
    // The handler's AppHandle must refer to the same core the component was initialised with.
    got_app = static_cast<bool>(handle) && handle.core() == core;
    got_argv = std::move(argv);
    got_cwd = std::move(cwd);
    cv.notify_all();
  });
  // initialize claims the name in this process, as the owner check on the next line confirms.
  ASSERT_EQ(component.initialize(app, fw::Json()), std::nullopt);
  ASSERT_TRUE(name_has_owner(bus, "org.example.component.SingleInstance"));

  TempDir cwd;
  // The child runs in a fresh temporary folder, so its forwarded working directory can be
  // compared.
  Process second({self_exe(), "app.kestrune://auth/?code=1"},
                 {{"FW_SINGLE_INSTANCE_CHILD", "org.example.component"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                 cwd.path());
  auto status = second.wait(std::chrono::seconds(20));
  EXPECT_TRUE(status.exited) << second.stderr_text();
  EXPECT_EQ(status.code, 0) << second.stderr_text();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(got_app);
    EXPECT_EQ(got_argv, (std::vector<std::string>{self_exe(), "app.kestrune://auth/?code=1"}));
    // The forwarded cwd is compared in canonical form, so a temporary folder reached through a
    // link still matches.
    EXPECT_EQ(got_cwd, fs::canonical(cwd.path()).string());
  }

  // Cleaned up, the name is gone and the next launch is a first instance.
  component.cleanup();
  // cleanup releases the name.
  EXPECT_FALSE(name_has_owner(bus, "org.example.component.SingleInstance"));
  Process third({self_exe()}, {{"FW_SINGLE_INSTANCE_CHILD", "org.example.component"},
                               {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  // Status 7 is the child's report that it became a first instance.
  EXPECT_EQ(third.wait(std::chrono::seconds(20)).code, 7) << third.stderr_text();
}

// A name held by an owner without the hand-over object makes the child's initialize return an
// error. The child prints that error and exits 101.
TEST(SingleInstanceComponent, FailedHandOverFailsTheBuild) {
  PrivateBus bus;
  auto mock = testsupport::start_dbusmock(bus, {"org.example.held.SingleInstance", "/", "org.example.Nothing"},
                                          "org.example.held.SingleInstance", false);
  Process second({self_exe()}, {{"FW_SINGLE_INSTANCE_CHILD", "org.example.held"},
                                {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  auto status = second.wait(std::chrono::seconds(20));
  EXPECT_EQ(status.code, 101);
  EXPECT_NE(second.stderr_text().find("failed to forward arguments to the running instance: "), std::string::npos)
      << second.stderr_text();
}

}  // namespace
