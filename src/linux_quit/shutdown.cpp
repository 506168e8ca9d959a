#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <gio/gunixfdlist.h>

#include "linux_quit/watchers.h"

namespace kestrune::linux_quit {
namespace {

using namespace std::chrono_literals;

constexpr char kLoginManager[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kLoginInterface[] = "org.freedesktop.login1.Manager";

// How long the page may take to save before a shutdown goes on.
constexpr auto kShutdownWait = 4000ms;

// The lock is held exactly while its descriptor is open; -1 when none is held.
void release(int& lock) {
  if (lock >= 0) {
    ::close(lock);
    lock = -1;
  }
}

template <class F>
void start_thread(const char* what, F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    dbus::print_line(std::string("could not start the ") + what + " thread: " + e.what());
    std::_Exit(101);
  }
}

}  // namespace

std::optional<int> take_lock(const dbus::Proxy& login_manager, const std::string& display_name) {
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      login_manager.bus->connection(), login_manager.destination.c_str(), login_manager.path.c_str(),
      login_manager.interface.c_str(), "Inhibit",
      g_variant_new("(ssss)", "shutdown", display_name.c_str(), "Saving your changes", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &err);
  if (!reply) {
    dbus::print_line("could not hold shutdown for the save: " + dbus::take_error(err));
    return std::nullopt;
  }
  // The body holds an index into the descriptors that came with the reply.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  std::string error = "the reply carries no file descriptor";
  if (fds) {
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate, ours to close
    if (fd < 0) error = dbus::take_error(err);
    g_object_unref(fds);  // closes the list's own copies
  }
  if (fd < 0) {
    dbus::print_line("could not hold shutdown for the save: " + error);
    return std::nullopt;
  }
  return fd;
}

std::optional<std::string> watch_shutdown(const std::string& display_name, const OnEnd& on_end) {
  std::string error;
  auto bus = dbus::Bus::connect(G_BUS_TYPE_SYSTEM, error);
  if (!bus) return error;
  dbus::Proxy login_manager{bus.get(), kLoginManager, kLoginPath, kLoginInterface};
  auto announcements = dbus::SignalStream::subscribe(login_manager, "PrepareForShutdown", error);
  if (!announcements) return error;

  // Held from the start, so that a shutdown always waits for us.
  int lock = take_lock(login_manager, display_name).value_or(-1);
  while (auto body = announcements->next()) {
    if (!g_variant_is_of_type(body->get(), G_VARIANT_TYPE("(b)"))) continue;
    gboolean shutting_down = FALSE;
    g_variant_get(body->get(), "(b)", &shutting_down);
    if (shutting_down) {
      if (!session_end::saved_within(session_end::kRecentlySaved)) save_for_ending(on_end, kShutdownWait);
      release(lock);
    } else {
      // Cancelled: the session goes on, and the next shutdown is held again.
      session_end::forget_saved();
      if (lock < 0) lock = take_lock(login_manager, display_name).value_or(-1);
    }
  }
  release(lock);
  return std::nullopt;
}

void shutdown_watcher(std::string display_name, OnEnd on_end) {
  if (auto error = watch_shutdown(display_name, on_end)) dbus::print_line("could not watch for shutdown: " + *error);
}

void watch(std::string display_name, OnEnd on_end, std::shared_future<void> logout_not_before) {
  start_thread("shutdown watcher",
               [name = std::move(display_name), on_end]() mutable { shutdown_watcher(std::move(name), on_end); });
  start_thread("logout watcher", [on_end, not_before = std::move(logout_not_before)]() {
    if (not_before.valid()) not_before.wait_for(kLogoutStartWait);
    logout_watcher(on_end);
  });
}

}  // namespace kestrune::linux_quit
