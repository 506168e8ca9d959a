/*
 * Runs the quit sequence. The first request asks the page to wrap up and exits five seconds later
 * on a detached thread, or exits at once when the page cannot be told. Closing the main window
 * only hides it, and also quits unless tray mode is on; showing the window is refused once
 * quitting has begun.
 */
#include <cstdio>
#include <cstring>
#include <thread>

#include "session_end/session_end.h"
#include "tray/tray.h"

namespace kestrune::tray {

std::atomic<bool> QUITTING{false};

namespace {
constexpr auto kGrace = std::chrono::seconds(5);
}

void request_quit(const fw::AppHandle& app) {
  // The exchange lets only one caller run the sequence, however many race here.
  if (QUITTING.exchange(true)) return;
  if (!tell_page(app, kQuitScript)) {
    app.exit(0);
    return;
  }
  try {
    std::thread(end_after_grace, app).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    // Without the grace thread nothing here would end the process, so it stops at once.
    std::_Exit(101);
  }
}

void end_after_grace(fw::AppHandle app) {
  std::this_thread::sleep_for(kGrace);
  app.exit(0);
}

void on_window_event(const fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  event.prevent_close();
  window.hide();
  const auto& app = window.app_handle();
  if (!app.state<TrayMode>().enabled.load(std::memory_order_relaxed)) request_quit(app);
}

void show_main_window(const fw::AppHandle& app) {
  if (QUITTING.load()) return;
  auto main = app.get_window("main");
  if (!main) return;
  main->unminimize();
  main->show();
  main->set_focus();
}

bool tell_page(const fw::AppHandle& app, const std::string& script) {
  auto main = app.get_window("main");
  if (!main) return false;
  return main->eval(std::string(script));
}

void session_saved(std::uint32_t session) { session_end::saved(session); }

}  // namespace kestrune::tray
