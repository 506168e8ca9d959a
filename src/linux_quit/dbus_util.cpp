#include "linux_quit/dbus_util.h"

#include <unistd.h>

#include <utility>

#include "framework/files.h"

namespace kestrune::linux_quit::dbus {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

bool is_remote_error(GError* error, const char* name) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool same = remote && g_strcmp0(remote, name) == 0;
  g_free(remote);
  return same;
}

// The unique name owning `name` now: empty when nobody does, nothing with
// `error` set when the bus could not tell.
std::optional<std::string> ask_owner(GDBusConnection* connection, const std::string& name, bool& no_owner,
                                     std::string& error) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusName, "GetNameOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    if (is_remote_error(err, kNoOwner)) {
      g_error_free(err);
      no_owner = true;
      return std::string();
    }
    error = take_error(err);
    return std::nullopt;
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string result = owner;
  g_variant_unref(reply);
  no_owner = false;
  return result;
}

std::optional<std::string> current_owner(GDBusConnection* connection, const std::string& name, std::string& error) {
  bool no_owner = false;
  auto owner = ask_owner(connection, name, no_owner, error);
  if (!owner || !no_owner) return owner;
  // Not running. A service that the bus can start would otherwise be started
  // by our first method call, and its answer could come before we follow the
  // new owner; start it now so that its messages are taken from the start. A
  // service that cannot be started is left to fail our first call.
  GVariant* started = g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusName, "StartServiceByName",
                                                  g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!started) return std::string();
  g_variant_unref(started);
  return ask_owner(connection, name, no_owner, error);
}

}  // namespace

void print_line(const std::string& line) { (void)fw::write_all(STDERR_FILENO, line + "\n"); }

// ---- Bus

Bus::Bus(GMainContext* context, GDBusConnection* connection) : context_(context), connection_(connection) {}

std::unique_ptr<Bus> Bus::connect(GBusType type, std::string& error) {
  // The context must be the thread's default before the connection is made:
  // the connection reports its close there, and subscriptions deliver there.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto give_up = [&](GError* err) {
    error = take_error(err);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return nullptr;
  };
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &err);
  if (!address) return give_up(err);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!connection) return give_up(err);
  // A bus that goes away ends the watcher, never the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::unique_ptr<Bus> bus(new Bus(context, connection));
  bus->closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(&Bus::on_closed), bus.get());
  return bus;
}

Bus::~Bus() {
  g_signal_handler_disconnect(connection_, closed_handler_);
  if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  // Let go of what is still queued for this context before leaving it.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

std::string Bus::unique_name() const {
  const gchar* name = g_dbus_connection_get_unique_name(connection_);
  return name ? name : "";
}

void Bus::iterate() { g_main_context_iteration(context_, TRUE); }

void Bus::on_closed(GDBusConnection*, gboolean, GError*, gpointer self) { static_cast<Bus*>(self)->closed_ = true; }

// ---- calls

Variant call(const Proxy& proxy, const char* method, GVariant* args, const GVariantType* reply_type,
             std::string& error) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(proxy.bus->connection(), proxy.destination.c_str(), proxy.path.c_str(),
                                                proxy.interface.c_str(), method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) error = take_error(err);
  return Variant(reply);
}

// ---- SignalStream

SignalStream::SignalStream(Proxy proxy, std::string member) : proxy_(std::move(proxy)), member_(std::move(member)) {}

std::unique_ptr<SignalStream> SignalStream::subscribe(const Proxy& proxy, const char* member, std::string& error) {
  std::unique_ptr<SignalStream> stream(new SignalStream(proxy, member));
  GDBusConnection* connection = proxy.bus->connection();
  // Follow the owner before asking for it, so that no change is missed.
  stream->owner_subscription_ = g_dbus_connection_signal_subscribe(
      connection, kBusName, kBusName, "NameOwnerChanged", kBusPath, proxy.destination.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE, &SignalStream::on_owner_changed, stream.get(), nullptr);
  auto owner = current_owner(connection, proxy.destination, error);
  if (!owner) return nullptr;
  stream->follow(*owner);
  return stream;
}

SignalStream::~SignalStream() {
  GDBusConnection* connection = proxy_.bus->connection();
  if (signal_subscription_) g_dbus_connection_signal_unsubscribe(connection, signal_subscription_);
  if (owner_subscription_) g_dbus_connection_signal_unsubscribe(connection, owner_subscription_);
}

void SignalStream::follow(const std::string& owner) {
  if (owner == owner_) return;
  GDBusConnection* connection = proxy_.bus->connection();
  if (signal_subscription_) {
    g_dbus_connection_signal_unsubscribe(connection, signal_subscription_);
    signal_subscription_ = 0;
  }
  owner_ = owner;
  if (owner_.empty()) return;
  // The bus itself only routes this owner's messages to us.
  signal_subscription_ = g_dbus_connection_signal_subscribe(
      connection, owner_.c_str(), proxy_.interface.c_str(), member_.c_str(), proxy_.path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &SignalStream::on_signal, this, nullptr);
}

void SignalStream::on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                             GVariant* body, gpointer self) {
  auto* stream = static_cast<SignalStream*>(self);
  // Messages are dispatched in order of arrival, after any owner change that
  // came before them: one from a former owner that was still on its way is
  // dropped here.
  if (!sender || stream->owner_.empty() || stream->owner_ != sender) return;
  stream->queue_.emplace_back(g_variant_ref(body));
}

void SignalStream::on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* body, gpointer self) {
  auto* stream = static_cast<SignalStream*>(self);
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (stream->proxy_.destination != name) return;
  stream->follow(new_owner);
}

std::optional<Variant> SignalStream::next() {
  for (;;) {
    if (!queue_.empty()) {
      Variant body = std::move(queue_.front());
      queue_.pop_front();
      return body;
    }
    if (proxy_.bus->closed()) return std::nullopt;
    proxy_.bus->iterate();
  }
}

}  // namespace kestrune::linux_quit::dbus
