/*
 * Keeps one copy of the program per session bus. claim() opens a private bus connection, exports
 * the hand-over object on a fresh main context, then asks for the name without queueing. If it
 * becomes the primary owner, a Guard takes the connection, registration and context, and a
 * dedicated thread runs that context so that on_method_call answers peers there. If the name
 * already exists, the object is withdrawn and forward() sends argv and cwd to the owner.
 * Guard::release() undoes the steps in order, and SingleInstance ties all of this to the plugin
 * lifecycle.
 */
#include "framework/single_instance.h"
#include "framework/gerror.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <thread>


namespace fw {

namespace single_instance {

namespace {

constexpr guint32 kNameFlagDoNotQueue = 4;  // neither replace nor allow replacement
// Reply codes of the bus's RequestName: 1 means this connection now owns the name; 3 means another
// connection holds it and, because of the do-not-queue flag, this one was not queued.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;

constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// Parses the XML on the first call only; the static node is kept for the life of the process, and
// its first interface is the one declared above.
GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  return node->interfaces[0];
}

std::string make_valid(const std::string& s) {
  // GLib's repair, not fw::lossy_utf8: a bus string cannot hold a NUL, so it must become U+FFFD too.
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  // g_utf8_make_valid returns a newly allocated, NUL-terminated copy with no embedded NUL, so
  // building from the pointer takes it whole before it is freed.
  std::string out(v);
  g_free(v);
  return out;
}

// Opens a private connection rather than the shared one, authenticates as a client and registers
// with the bus, so it gets a unique name and can own names. On failure the GError becomes text
// when error is non-null and is freed otherwise.
GDBusConnection* connect(const std::string& address, std::string* error) {
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) {
    if (error) *error = take_error(err);
    else if (err) g_error_free(err);
    return nullptr;
  }
  // A lost bus must never end the process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

// A null connection is a no-op; otherwise the connection is closed synchronously before the
// reference held here is dropped.
void close_connection(GDBusConnection* conn) {
  if (!conn) return;
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// The method is reachable by every peer on the session bus; only a peer
// running as our own user may hand a command line over.
bool sender_is_same_user(GDBusConnection* conn, const gchar* sender) {
  // A missing sender or a failed uid lookup counts as another user, so the call is refused.
  if (!sender) return false;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixUser",
                                            g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  guint32 uid = 0;
  g_variant_get(r, "(u)", &uid);
  g_variant_unref(r);
  return uid == static_cast<guint32>(getuid());
}

// Boxed handler passed as the registration's user data; the destroy notify given in claim()
// deletes it once the object is unregistered.
struct Target {
  Handler handler;
};

// Dispatched on the context that was thread-default at registration, which is the bus thread. It
// checks the method name, then the caller's uid, unpacks argv and cwd and runs the handler; the
// reply goes out only after the handler returns, so the second launch waits for it.
void on_method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
  if (g_strcmp0(method, kMethod) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
    return;
  }
  if (!sender_is_same_user(conn, sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "the caller runs as another user");
    return;
  }
  std::vector<std::string> argv;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // &s borrows cwd from params, which lives through this call; each argv string is copied into a
  // std::string before the iterator is freed.
  g_variant_get(params, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";

  auto* target = static_cast<Target*>(user_data);
  try {
    // A handler exception becomes a Failed bus error, which forward() in the caller reports as
    // Claim::Kind::Failed; it never propagates into GLib's C dispatch.
    if (target->handler) target->handler(std::move(argv), std::move(dir));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "second launch: %s\n", e.what());
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", e.what());
    return;
  } catch (...) {
    std::fprintf(stderr, "second launch: the handler failed\n");
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the handler failed");
    return;
  }
  // A null value replies with the empty tuple, which matches the G_VARIANT_TYPE_UNIT that
  // forward() expects.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only method calls are handled; the property getter and setter are null.
const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

// Runs the sources left on a context no thread iterates any more (the
// destroy notifications of an unregistered object).
void drain(GMainContext* ctx) {
  // Runs non-blocking iterations until nothing is dispatched, for example the Target destroy
  // notify queued by unregistering.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
}

// Runs in the second launch: it opens a fresh connection, makes one blocking call with the default
// timeout and closes the connection right after. Every string passes through make_valid, because
// bus strings must be valid UTF-8.
Claim forward(const std::string& address, const std::string& name, const std::string& path,
              const std::vector<std::string>& argv, const std::string& cwd) {
  Claim out;
  std::string error;
  GDBusConnection* conn = connect(address, &error);
  if (!conn) {
    out.kind = Claim::Kind::Failed;
    out.error = error;
    return out;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", make_valid(a).c_str());
  GVariant* params = g_variant_new("(ass)", &args, make_valid(cwd).c_str());

  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(), kInterface, kMethod, params,
                                                G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  close_connection(conn);
  if (!reply) {
    out.kind = Claim::Kind::Failed;
    out.error = "failed to forward arguments to the running instance: " + take_error(err);
    return out;
  }
  g_variant_unref(reply);
  out.kind = Claim::Kind::HandedOver;
  return out;
}

}  // namespace

std::string bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

// Dots become separators and dashes become underscores, since path elements allow only letters,
// digits and underscores; e.g. a.b-c.SingleInstance gives /a/b_c/SingleInstance. claim() still
// validates the result.
std::string object_path(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

// An empty or unsupported address is treated like a missing bus.
std::optional<std::string> session_bus_address() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::string text = address;
  g_free(address);
  if (text.empty() || !g_dbus_is_supported_address(text.c_str(), nullptr)) return std::nullopt;
  return text;
}

// Starts at 256 bytes and doubles on each ERANGE: 256, 512, ... 2^20, then 2^21; a failure at 2^21
// exceeds the limit and returns empty, as does any other error.
std::string current_dir() {
  std::vector<char> buf(256);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// The guard owns conn and registration until release(); thread runs loop on ctx with references of
// its own, and finished becomes ready when the thread body ends.
struct Guard::Impl {
  GDBusConnection* conn = nullptr;
  guint registration = 0;
  std::string name;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::future<void> finished;
};

Guard::Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Guard::~Guard() { release(); }

// Moving impl_ out first makes a second call, or the destructor after an explicit release(),
// return at the top. The order is: withdraw the object, give the name back with a 2 s timeout and
// ignore the answer, close the connection, then stop the loop.
void Guard::release() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  g_dbus_connection_unregister_object(impl->conn, impl->registration);
  // Give the name back explicitly, so that a process started right after
  // (a restart) finds it free instead of racing the bus's clean-up.
  GVariant* r = g_dbus_connection_call_sync(impl->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName",
                                            g_variant_new("(s)", impl->name.c_str()), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  close_connection(impl->conn);

  // Let what is queued on the bus thread run, then stop it.
  g_main_context_invoke_full(
      impl->ctx, G_PRIORITY_LOW,
      [](gpointer loop) -> gboolean {
        // Queued at low priority so that pending dispatches on the bus thread run first; the
        // source holds its own loop reference, which the destroy notify drops.
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(impl->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  // A handler still busy (or waiting on the main thread that is cleaning up
  // right now) must not hang the exit: wait a little, then let it be. The
  // thread holds its own references.
  if (impl->thread.get_id() != std::this_thread::get_id() &&
      impl->finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    // The thread-id test avoids waiting on and joining itself when release() runs on the bus
    // thread, for example from within a handler.
    impl->thread.join();
  } else {
    impl->thread.detach();
  }
  // Drops the guard's own references; if the thread was detached, its copies keep the context and
  // loop alive.
  g_main_loop_unref(impl->loop);
  g_main_context_unref(impl->ctx);
}

// Returns Skipped early when the name or path is invalid, or when the name is a unique name (one
// starting with ':').
Claim claim(const std::string& address, const std::string& identifier, const std::vector<std::string>& argv,
            const std::string& cwd, Handler handler) {
  Claim out;
  out.kind = Claim::Kind::Skipped;
  const std::string name = bus_name(identifier);
  const std::string path = object_path(name);
  if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str()) ||
      !g_variant_is_object_path(path.c_str()))
    return out;

  // The object is registered with this context as thread-default, so its
  // calls are dispatched wherever this context runs: on the bus thread.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // A failed connection ends in Skipped, not Failed, so no error text is collected.
  GDBusConnection* conn = connect(address, nullptr);
  guint registration = 0;
  if (conn) {
    registration = g_dbus_connection_register_object(conn, path.c_str(), interface_info(), &kVTable,
                                                     new Target{std::move(handler)},
                                                     [](gpointer p) { delete static_cast<Target*>(p); }, nullptr);
  }
  g_main_context_pop_thread_default(ctx);

  // Undo step for every non-primary path: nothing iterates ctx any more, so the drain itself runs
  // the Target destroy notify that unregistering queued.
  auto give_up = [&] {
    if (conn && registration) g_dbus_connection_unregister_object(conn, registration);
    close_connection(conn);
    drain(ctx);
    g_main_context_unref(ctx);
  };
  if (!conn || !registration) {
    give_up();
    return out;
  }

  // The object is exported before the name is taken, so a second launch
  // that sees the name never finds the method missing.
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), kNameFlagDoNotQueue),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // A failed RequestName, with no reply, also ends in Skipped.
  if (!r) {
    give_up();
    return out;
  }
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);

  // Any answer other than primary owner or exists ends in Skipped after give_up.
  if (answer == kPrimaryOwner) {
    auto impl = std::make_unique<Guard::Impl>();
    impl->conn = conn;
    impl->registration = registration;
    impl->name = name;
    impl->ctx = ctx;
    impl->loop = g_main_loop_new(ctx, FALSE);
    std::promise<void> done;
    impl->finished = done.get_future();
    // Separate references for the thread, so it can outlive a release() that detaches it.
    GMainContext* tctx = g_main_context_ref(ctx);
    GMainLoop* tloop = g_main_loop_ref(impl->loop);
    try {
      // Runs the loop until release() quits it, drains what is left, drops its references and then
      // signals finished.
      impl->thread = std::thread([tctx, tloop, done = std::move(done)]() mutable {
        g_main_context_push_thread_default(tctx);
        g_main_loop_run(tloop);
        drain(tctx);
        g_main_context_pop_thread_default(tctx);
        g_main_loop_unref(tloop);
        g_main_context_unref(tctx);
        done.set_value();
      });
    } catch (const std::system_error&) {
      // Without a thread to answer, owning the name would swallow second
      // launches: give it up and run unguarded.
      g_main_loop_unref(tloop);
      g_main_context_unref(tctx);
      g_main_loop_unref(impl->loop);
      give_up();
      return out;
    }
    out.kind = Claim::Kind::Primary;
    out.guard = std::make_unique<Guard>(std::move(impl));
    return out;
  }

  give_up();
  // The object is withdrawn first, so this process never answers as owner; forward() opens a
  // connection of its own.
  if (answer == kExists) return forward(address, name, path, argv, cwd);
  return out;
}

}  // namespace single_instance

std::optional<std::string> SingleInstance::initialize(AppHandle& app, const Json&) {
  auto address = single_instance::session_bus_address();
  // No usable session bus means no guard and no error.
  if (!address) return std::nullopt;

  // The handler holds the application weakly: the application owns this
  // component, and the handler lives as long as the registration.
  std::weak_ptr<detail::AppCore> weak = app.core();
  single_instance::Handler handler = [weak, cb = callback_](std::vector<std::string> argv, std::string cwd) {
    auto core = weak.lock();
    if (core && cb) cb(AppHandle(core), std::move(argv), std::move(cwd));
  };
  // Blocks for the bus round trips, including the owner's reply on a hand-over.
  auto claim = single_instance::claim(*address, app.config().identifier, process_args(),
                                      single_instance::current_dir(), std::move(handler));
  switch (claim.kind) {
    case single_instance::Claim::Kind::Primary:
      guard_ = std::move(claim.guard);
      return std::nullopt;
    case single_instance::Claim::Kind::HandedOver:
      // The command line now rests with the owner, so this process ends here with status 0.
      app.cleanup_and_exit(0);
    case single_instance::Claim::Kind::Failed:
      return claim.error;
    case single_instance::Claim::Kind::Skipped:
      break;
  }
  // Skipped lets the application run unguarded, without an error.
  return std::nullopt;
}

void SingleInstance::cleanup() {
  // Only a primary instance holds a guard; the Guard destructor also releases it, and calling
  // release() twice is harmless.
  if (guard_) guard_->release();
}

}  // namespace fw
