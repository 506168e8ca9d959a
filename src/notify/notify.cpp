#include "notify/notify.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "notify/repeats.h"
#include "tray/tray.h"

namespace kestrune::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Notify calls without their reply yet, at most: a bus refuses a client more
// pending replies than its limit (128 by the bus's own default), so a burst
// of reminders waits its turn instead of failing.
constexpr std::size_t kMaxInFlight = 32;

// Numbers the calls, for the failure text of a call that could not go ahead.
std::atomic<std::uint64_t> g_call_numbers{1};
std::atomic<std::size_t> g_in_flight{0}, g_waiting{0};

std::string panicked(const std::string& message) {
  return "task " + std::to_string(g_call_numbers.fetch_add(1)) + " panicked with message \"" + message + "\"";
}

// Texts on the bus must be UTF-8; the page's JSON texts are, but nothing
// that reaches the bus is left to chance.
std::string valid(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  // GLib's repair, not fw::lossy_utf8: a bus string cannot hold a NUL, so it must become U+FFFD too.
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Household text shown as written on a server that reads markup.
std::string escape_markup(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// One call from the moment it is handed to the notification thread.
struct Call {
  Host host;
  Request req;
  bool waits = false;
  std::optional<std::string> tag;
  repeats::Taken taken;
  Done done;
  std::uint64_t since = 0;  // the link's signal count when Notify was sent
};

// A signal of the service, as a waiting call reads it.
struct Signal {
  std::uint64_t seq = 0;
  std::uint32_t id = 0;
  bool closed = false;  // NotificationClosed; else ActionInvoked with `key`
  std::string key;
};

std::optional<std::string> answer_of(const Call& c, const Signal& s) {
  if (!s.closed) {
    for (const auto& a : c.req.actions)
      if (a.action == s.key) return s.key;
    if (s.key == "default") return std::string("open");
    return std::nullopt;
  }
  for (const auto& a : c.req.actions)
    if (a.action == "__closed") return std::string("__closed");
  return std::nullopt;
}

// The call's end: its group decides whether it reports, and an answer of
// "open" brings the main window forward before the page hears it.
void conclude(std::unique_ptr<Call> c, std::optional<std::string> answer) {
  if (c->tag && !repeats::finish(*c->tag, c->taken.group)) answer.reset();
  if (answer == "open" && c->host.show_main_window) c->host.show_main_window();
  Done done = std::move(c->done);
  c.reset();
  done(answer ? fw::Outcome::ok(fw::Json(*answer)) : fw::Outcome::ok(nullptr));
}

void fail(std::unique_ptr<Call> c, const std::string& text) {
  Done done = std::move(c->done);
  c.reset();
  done(fw::Outcome::fail(text));
}

// One connection to the session bus and everything that waits on it. Lives
// on the notification thread only.
struct Link {
  GDBusConnection* conn = nullptr;
  guint subscriptions[2] = {0, 0};
  gulong closed_handler = 0;
  bool caps_known = false;
  bool markup = false;
  bool lost = false;
  std::vector<std::unique_ptr<Call>> queued;  // until the capabilities are known
  std::deque<std::unique_ptr<Call>> unsent;   // while kMaxInFlight calls are in flight
  std::multimap<std::uint32_t, std::unique_ptr<Call>> waiting;
  std::multiset<std::uint64_t> in_flight;     // `since` of every unanswered Notify
  std::deque<Signal> held;                    // signals a call in flight may still need
  std::uint64_t seq = 0;

  ~Link() {
    for (guint s : subscriptions)
      if (s) g_dbus_connection_signal_unsubscribe(conn, s);
    if (closed_handler) g_signal_handler_disconnect(conn, closed_handler);
    if (conn) {
      g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  // Held signals are kept only as long as a call in flight was sent before them.
  void prune() {
    if (in_flight.empty()) {
      held.clear();
      return;
    }
    std::uint64_t oldest = *in_flight.begin();
    while (!held.empty() && held.front().seq <= oldest) held.pop_front();
  }
};

class Service {
 public:
  static Service& get() {
    static Service* s = new Service();  // leaked: calls may still wait at exit
    return *s;
  }

  // Hands `c` to the notification thread; false when that thread cannot run.
  bool post(std::unique_ptr<Call> c) {
    if (!ensure_thread()) return false;
    struct Job {
      Service* self;
      std::unique_ptr<Call> call;
    };
    auto* job = new Job{this, std::move(c)};
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->self->start(std::move(j->call));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
    return true;
  }

 private:
  Service() : ctx_(g_main_context_new()) {}

  bool ensure_thread() {
    std::lock_guard lock(mu_);
    if (running_) return true;
    try {
      std::thread([ctx = ctx_] {
        g_main_context_push_thread_default(ctx);
        GMainLoop* loop = g_main_loop_new(ctx, FALSE);
        g_main_loop_run(loop);
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  // On the notification thread from here on.

  void start(std::unique_ptr<Call> c) {
    // Taken here, on the one thread that sends, so that the repeat state
    // follows the order in which the notifications go out.
    if (c->tag) c->taken = repeats::take(*c->tag, c->req.again.value_or(false));
    if (!link_ || link_->lost) {
      std::string error;
      if (!open_link(error)) {
        if (c->tag) repeats::undo(*c->tag, c->taken);
        fail(std::move(c), error);
        return;
      }
    }
    if (!link_->caps_known) {
      link_->queued.push_back(std::move(c));
      return;
    }
    send(link_, std::move(c));
  }

  bool open_link(std::string& error) {
    link_.reset();
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    GDBusConnection* conn = nullptr;
    if (address) {
      conn = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
      g_free(address);
    }
    if (!conn) {
      error = e ? e->message : "the session bus cannot be reached";
      g_clear_error(&e);
      return false;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    auto link = std::make_shared<Link>();
    link->conn = conn;
    // Subscribed before any Notify goes out, so that no answer sent at once
    // is missed. Only the service's own signals match.
    const char* members[2] = {"ActionInvoked", "NotificationClosed"};
    for (int i = 0; i < 2; ++i) {
      link->subscriptions[i] = g_dbus_connection_signal_subscribe(
          conn, kService, kService, members[i], kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
          new std::weak_ptr<Link>(link), [](gpointer p) { delete static_cast<std::weak_ptr<Link>*>(p); });
    }
    link->closed_handler =
        g_signal_connect_data(conn, "closed", G_CALLBACK(on_closed), new std::weak_ptr<Link>(link),
                              [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Link>*>(p); },
                              GConnectFlags{});
    link_ = link;
    // Asked once per connection: whether the body is read as markup.
    g_dbus_connection_call(conn, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities, new std::weak_ptr<Link>(link));
    return true;
  }

  static void on_capabilities(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<std::weak_ptr<Link>> weak(static_cast<std::weak_ptr<Link>*>(p));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    auto link = weak->lock();
    if (!link) {
      if (reply) g_variant_unref(reply);
      return;
    }
    if (reply) {
      GVariantIter* iter = nullptr;
      const gchar* cap = nullptr;
      g_variant_get(reply, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &cap))
        if (g_strcmp0(cap, "body-markup") == 0) link->markup = true;
      g_variant_iter_free(iter);
      g_variant_unref(reply);
    }
    // Without an answer the body goes as plain text: nothing is escaped.
    link->caps_known = true;
    auto queued = std::move(link->queued);
    for (auto& c : queued) send(link, std::move(c));
  }

  struct InFlight {
    std::weak_ptr<Link> link;
    std::unique_ptr<Call> call;
  };

  // Sends `c` now, or queues it behind the calls already waiting their turn.
  static void send(const std::shared_ptr<Link>& link, std::unique_ptr<Call> c) {
    if (link->in_flight.size() >= kMaxInFlight || !link->unsent.empty()) {
      link->unsent.push_back(std::move(c));
      return;
    }
    send_now(link, std::move(c));
  }

  static void send_now(const std::shared_ptr<Link>& link, std::unique_ptr<Call> c) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    bool has_default = false;
    for (const auto& a : c->req.actions) {
      g_variant_builder_add(&actions, "s", valid(a.action).c_str());
      g_variant_builder_add(&actions, "s", valid(a.title).c_str());
      if (a.action == "default") has_default = true;
    }
    // A body click reaches us as "default" only when it is listed.
    if (c->req.open_on_click.value_or(false) && !has_default) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
    }
    std::string body = link->markup ? escape_markup(c->req.body) : c->req.body;
    GVariant* args = g_variant_new("(susssasa{sv}i)", valid(c->host.product_name).c_str(),
                                   c->taken.replace_id.value_or(0), valid(c->host.executable).c_str(),
                                   valid(c->req.title).c_str(), valid(body).c_str(), &actions, nullptr, -1);
    c->since = link->seq;
    link->in_flight.insert(c->since);
    ++g_in_flight;
    g_dbus_connection_call(link->conn, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_reply, new InFlight{link, std::move(c)});
  }

  static void on_notify_reply(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<InFlight> f(static_cast<InFlight*>(p));
    auto c = std::move(f->call);
    --g_in_flight;
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
    auto link = f->link.lock();
    if (link) {
      auto it = link->in_flight.find(c->since);
      if (it != link->in_flight.end()) link->in_flight.erase(it);
      // The next call in line goes out.
      if (!link->unsent.empty() && link->in_flight.size() < kMaxInFlight) {
        auto next = std::move(link->unsent.front());
        link->unsent.pop_front();
        send_now(link, std::move(next));
      }
    }
    if (!reply) {
      std::string text = e ? e->message : "the notification could not be shown";
      g_clear_error(&e);
      if (c->tag) repeats::undo(*c->tag, c->taken);
      fail(std::move(c), text);
      if (link) link->prune();
      return;
    }
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (c->tag) repeats::shown_as(*c->tag, c->taken.group, id);
    if (!c->waits) {
      conclude_shown(std::move(c));
    } else if (!link || link->lost) {
      conclude(std::move(c), std::nullopt);
    } else {
      // A signal for this id may have come before the reply did.
      const Signal* early = nullptr;
      for (const auto& s : link->held)
        if (s.id == id && s.seq > c->since) {
          early = &s;
          break;
        }
      if (early) {
        auto answer = answer_of(*c, *early);
        conclude(std::move(c), std::move(answer));
      } else {
        link->waiting.emplace(id, std::move(c));
        ++g_waiting;
      }
    }
    if (link) link->prune();
  }

  // A call that does not wait answers null once the notification is shown.
  static void conclude_shown(std::unique_ptr<Call> c) {
    Done done = std::move(c->done);
    c.reset();
    done(fw::Outcome::ok(nullptr));
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer p) {
    auto link = static_cast<std::weak_ptr<Link>*>(p)->lock();
    if (!link || link->lost) return;
    Signal s;
    s.seq = ++link->seq;
    if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(params, "(u&s)", &s.id, &key);
      s.key = key;
    } else if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      std::uint32_t reason = 0;
      g_variant_get(params, "(uu)", &s.id, &reason);
      s.closed = true;
    } else {
      return;
    }
    // Every call waiting on this id wakes on the same signal.
    auto [from, to] = link->waiting.equal_range(s.id);
    std::vector<std::unique_ptr<Call>> woken;
    for (auto it = from; it != to; ++it) woken.push_back(std::move(it->second));
    link->waiting.erase(from, to);
    g_waiting -= woken.size();
    if (!link->in_flight.empty()) link->held.push_back(s);
    for (auto& c : woken) {
      auto answer = answer_of(*c, s);
      conclude(std::move(c), std::move(answer));
    }
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer p) {
    auto link = static_cast<std::weak_ptr<Link>*>(p)->lock();
    if (!link) return;
    // Every waiting call answers null; the next call opens a new connection.
    link->lost = true;
    auto waiting = std::move(link->waiting);
    link->waiting.clear();
    link->held.clear();
    g_waiting -= waiting.size();
    for (auto& [id, c] : waiting) conclude(std::move(c), std::nullopt);
    // Calls that never went out fail as a failed Notify does.
    auto unsent = std::move(link->unsent);
    link->unsent.clear();
    for (auto& c : unsent) {
      if (c->tag) repeats::undo(*c->tag, c->taken);
      fail(std::move(c), "The connection to the session bus was lost.");
    }
  }

  GMainContext* ctx_;
  std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<Link> link_;  // the notification thread's only
};

std::string executable_name() {
  gchar* path = g_file_read_link("/proc/self/exe", nullptr);
  if (!path) return {};
  gchar* base = g_path_get_basename(path);
  std::string name(base);
  g_free(base);
  g_free(path);
  return name;
}

}  // namespace

void show(Host host, const Request& request, Done done) {
  auto c = std::make_unique<Call>();
  c->waits = !request.actions.empty() || request.open_on_click.value_or(false);
  // A call that does not wait has no group: its tag is dropped.
  if (c->waits && request.replaces) c->tag = request.replaces;
  if (host.executable.empty() ||
      !g_utf8_validate(host.executable.data(), static_cast<gssize>(host.executable.size()), nullptr)) {
    done(fw::Outcome::fail(panicked("the executable's file name cannot be read as text")));
    return;
  }
  c->host = std::move(host);
  c->req = request;
  c->done = done;
  if (!Service::get().post(std::move(c)))
    done(fw::Outcome::fail(panicked("the notification thread could not be started")));
}

void show_notification(const fw::AppHandle& app, const Request& request, Done done) {
  Host host;
  host.product_name = app.package_info().name;
  host.executable = executable_name();
  host.show_main_window = [app] { tray::show_main_window(app); };
  show(std::move(host), request, std::move(done));
}

namespace testing {
Counts counts() { return Counts{g_in_flight.load(), g_waiting.load()}; }
}  // namespace testing

}  // namespace kestrune::notify
