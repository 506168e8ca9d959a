// The small D-Bus client the session watchers need, written over GDBus.
//
// Each watcher owns one private bus connection and a main context of its own
// that only the watcher's thread iterates. Signal messages are queued in the
// order the bus delivered them and handed out one by one, so a watcher reads
// them like a blocking stream; the stream ends when the connection closes.
//
// Signals are taken only from the current owner of the service's well-known
// name: any other client on the bus can emit a signal with the same path,
// interface and name, and the watchers act on these signals (they end the
// page's session and release the shutdown lock), so a forged one must not
// count.
#pragma once

#include "framework/gerror.h"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::linux_quit::dbus {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

using fw::take_error;

// Writes `line` and a line break to standard error in one write.
void print_line(const std::string& line);

// One private connection to a message bus. Its own main context is the
// thread-default context of the creating thread until the Bus is destroyed,
// so create, use and destroy it on one thread. The connection never ends the
// process when the bus goes away.
class Bus {
 public:
  // Connects to the session or system bus; empty with `error` set on failure.
  static std::unique_ptr<Bus> connect(GBusType type, std::string& error);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // The connection's unique name, empty when it has none.
  std::string unique_name() const;
  // Dispatches what is pending on the context, blocking until there is some.
  void iterate();
  // True once the connection has closed and everything that arrived before
  // the close has been dispatched.
  bool closed() const { return closed_; }

 private:
  Bus(GMainContext* context, GDBusConnection* connection);
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);

  GMainContext* context_;
  GDBusConnection* connection_;
  gulong closed_handler_ = 0;
  bool closed_ = false;
};

// An object of a service, addressed by the service's well-known name.
struct Proxy {
  Bus* bus;
  std::string destination;
  std::string path;
  std::string interface;
};

// Blocking method call on `proxy`; `args` may be floating. Checks the reply
// against `reply_type` when given. Empty with `error` set on failure.
Variant call(const Proxy& proxy, const char* method, GVariant* args, const GVariantType* reply_type,
             std::string& error);

// One signal of a proxy's object and interface, from the current owner of the
// proxy's well-known name only. The owner is looked up when subscribing (the
// service is started first if it can be activated and is not running) and
// followed through the bus' NameOwnerChanged: after a change only the new
// owner's messages count; while the name has no owner, none do.
class SignalStream {
 public:
  static std::unique_ptr<SignalStream> subscribe(const Proxy& proxy, const char* member, std::string& error);
  ~SignalStream();
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  // The next message's body, in order of arrival, iterating the bus' context
  // until one is there; nothing once the connection has closed.
  std::optional<Variant> next();

 private:
  SignalStream(Proxy proxy, std::string member);
  void follow(const std::string& owner);
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* body, gpointer self);
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* body, gpointer self);

  Proxy proxy_;
  std::string member_;
  std::string owner_;  // unique name of the current owner, empty when none
  guint owner_subscription_ = 0;
  guint signal_subscription_ = 0;
  std::deque<Variant> queue_;
};

}  // namespace kestrune::linux_quit::dbus
