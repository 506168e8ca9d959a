/*
 * Watches the desktop portal for logouts over the session bus. It first subscribes to
 * StateChanged, then to Response on the request path, and only then calls CreateMonitor, so an
 * early answer is not missed. granted then waits for that answer while a detached watchdog thread
 * warns if none has been recorded in time. The two share an atomic flag through a shared_ptr,
 * which keeps the flag alive after granted returns. After the monitor is granted, each query-end
 * state runs the save and answers QueryEndResponse, and each running state forgets the saved mark.
 */
#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "linux_quit/watchers.h"

namespace kestrune::linux_quit {
namespace {

using namespace std::chrono_literals;

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInhibitInterface[] = "org.freedesktop.portal.Inhibit";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kRequestPrefix[] = "/org/freedesktop/portal/desktop/request/";
constexpr char kHandleToken[] = "session_end_monitor";
constexpr char kSessionHandleToken[] = "session_end";

// How long the page may take to save before the portal is answered.
constexpr auto kLogoutWait = 900ms;

// The portal's session states this watcher acts on.
constexpr guint32 kRunning = 1;
constexpr guint32 kQueryEnd = 2;

// Atomic because a test may change it while a watchdog thread reads it; the default is 10 seconds.
std::atomic<std::chrono::milliseconds::rep> watchdog_delay_ms{10'000};

}  // namespace

std::string request_path(std::string_view unique_name) {
  // Drops leading colons and then turns dots into underscores, so ":1.42" becomes "1_42". A name
  // made only of colons, or an empty one, leaves an empty sender, because npos is clamped to the
  // size.
  std::string sender(unique_name.substr(std::min(unique_name.find_first_not_of(':'), unique_name.size())));
  for (char& c : sender)
    if (c == '.') c = '_';
  return kRequestPrefix + sender + "/" + kHandleToken;
}

void set_watchdog_delay_for_tests(std::chrono::milliseconds delay) { watchdog_delay_ms = delay.count(); }

void portal_watchdog(std::shared_ptr<const std::atomic<bool>> answered) {
  // The delay is read once, when the thread starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(watchdog_delay_ms.load()));
  if (!answered->load()) dbus::print_line("could not watch for logout: the portal has not answered");
}

std::optional<std::string> granted(std::unique_ptr<dbus::SignalStream> responses) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    // The watchdog gets a pointer-to-const copy, so it can only read the flag; its shared
    // ownership outlives this function while the detached thread sleeps.
    std::thread(portal_watchdog, std::shared_ptr<const std::atomic<bool>>(answered)).detach();
  } catch (const std::system_error& e) {
    return std::string("could not start the watchdog thread: ") + e.what();
  }
  auto response = responses->next();
  if (!response) return "the portal never answered";
  // Set only after a message arrives, so a stream that ends without one still draws the watchdog's
  // warning.
  answered->store(true);
  const GVariantType* expected = G_VARIANT_TYPE("(ua{sv})");
  if (!g_variant_is_of_type(response->get(), expected)) {
    return std::string("the portal's answer has type '") + g_variant_get_type_string(response->get()) +
           "', but '(ua{sv})' was expected";
  }
  guint32 code = 0;
  // The nullptr skips the results dictionary; only the response code is read, and any nonzero code
  // counts as a refusal.
  g_variant_get(response->get(), "(ua{sv})", &code, nullptr);
  if (code != 0) return "the portal refused the monitor (" + std::to_string(code) + ")";
  return std::nullopt;
}

std::optional<std::string> watch_logout(const OnEnd& on_end) {
  std::string error;
  auto bus = dbus::Bus::connect(G_BUS_TYPE_SESSION, error);
  if (!bus) return error;
  dbus::Proxy portal{bus.get(), kPortal, kPortalPath, kInhibitInterface};
  auto states = dbus::SignalStream::subscribe(portal, "StateChanged", error);
  if (!states) return error;

  // The portal answers on a path it makes from our name and our token, and
  // may answer before the method call returns: listen there first.
  std::string path = request_path(bus->unique_name());
  // The path is built from bus name text, so it is checked before a proxy is made on it.
  if (!g_variant_is_object_path(path.c_str())) return "'" + path + "' is not a valid object path";
  dbus::Proxy request{bus.get(), kPortal, path, kRequestInterface};
  auto responses = dbus::SignalStream::subscribe(request, "Response", error);
  if (!responses) return error;

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(kHandleToken));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionHandleToken));
  dbus::Variant handle = dbus::call(portal, "CreateMonitor", g_variant_new("(sa{sv})", "", &options),
                                    G_VARIANT_TYPE("(o)"), error);
  if (!handle) return error;

  if (auto refused = granted(std::move(responses))) return refused;

  while (auto body = states->next()) {
    if (!g_variant_is_of_type(body->get(), G_VARIANT_TYPE("(oa{sv})"))) continue;
    const gchar* session = nullptr;
    GVariant* details = nullptr;
    // "&o" borrows the session path from body, which stays alive through the switch; "@a{sv}"
    // hands out a reference that must be released.
    g_variant_get(body->get(), "(&o@a{sv})", &session, &details);
    dbus::Variant state(g_variant_lookup_value(details, "session-state", G_VARIANT_TYPE_UINT32));
    g_variant_unref(details);
    if (!state) continue;
    switch (g_variant_get_uint32(state.get())) {
      case kQueryEnd: {
        // Blocks for at most kLogoutWait (900 ms) before the portal is answered.
        save_for_ending(on_end, kLogoutWait);
        // The portal is answered whether or not the page confirmed.
        std::string answer_error;
        if (!dbus::call(portal, "QueryEndResponse", g_variant_new("(o)", session), nullptr, answer_error))
          dbus::print_line("could not answer the logout: " + answer_error);
        break;
      }
      case kRunning:
        session_end::forget_saved();
        break;
      default:
        break;
    }
  }
  // Reached when the state stream yields nothing more.
  return std::nullopt;
}

void logout_watcher(OnEnd on_end) {
  if (auto error = watch_logout(on_end)) dbus::print_line("could not watch for logout: " + *error);
}

}  // namespace kestrune::linux_quit
