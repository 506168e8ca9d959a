// The shell's start-up, for timing from outside: runs the real shell exactly
// as the program does and ends the process with status 0 the moment the
// main window's web view has finished loading the planner's page. The time
// from exec to exit is the start-up.
//
// With STARTUP_TRACE set, milestones go to standard error.
#include <webkit2/webkit2.h>

#include <cstring>

#include "framework/content.h"
#include "framework/milestones.h"
#include "lib/run.h"
#include "startup_trace.h"

namespace {

startup_trace::Clock* trace = nullptr;

bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::strncmp(uri, fw::kAppOriginUrl.data(), fw::kAppOriginUrl.size()) == 0;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (is_app_page(view)) trace->load_changed(view, event);
}

}  // namespace

int main() {
  static startup_trace::Clock clock;
  trace = &clock;
  clock.mark("main");
  // The shell's own milestones (start-up steps, scheme requests and
  // answers) go to the same trace.
  if (clock.on) fw::milestones::set_recorder([](const char* what) { trace->mark(what); });
  kestrune::set_after_setup_for_tests([](fw::App& app) {
    auto main_window = app.handle().get_window("main");
    if (!main_window) {
      std::fprintf(stderr, "startup_shell: no main window after the setup step\n");
      _exit(2);
    }
    // Queued behind the setup step's navigation to the start page, before
    // the web process can have answered it.
    main_window->with_webview([](WebKitWebView* view) {
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
      if (trace->on) startup_trace::Clock::watch_first_screen(view);
    });
  });
  kestrune::run();
}
