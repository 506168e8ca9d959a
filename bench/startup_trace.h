// Milestones of a start-up, written to standard error when STARTUP_TRACE is
// set: milliseconds since the process was started (from the kernel's record
// of its start, 10 ms steps) and since main() was entered (exact). With
// STARTUP_HOLD set the process keeps running after the page has loaded (for
// memory figures), instead of ending there, and marks the page's first
// contentful paint as the page's own paint timing reports it.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <webkit2/webkit2.h>

namespace startup_trace {

inline double now_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's start on the boot clock, in ms; negative when unknown.
inline double process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the command name start at the state (field 3); the start
  // time is field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return -1;
  return static_cast<double>(ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Clock {
  bool on = std::getenv("STARTUP_TRACE") != nullptr;
  bool hold = std::getenv("STARTUP_HOLD") != nullptr;
  double main_mono = now_ms(CLOCK_MONOTONIC);
  double main_boot = now_ms(CLOCK_BOOTTIME);
  double main_real = now_ms(CLOCK_REALTIME);
  double start_boot = on ? process_start_ms() : -1;

  void mark(const char* what) const { mark_since_main(now_ms(CLOCK_MONOTONIC) - main_mono, what); }

  void mark_since_main(double since_main, const char* what) const {
    if (!on) return;
    double since_exec = start_boot < 0 ? -1 : main_boot - start_boot + since_main;
    std::fprintf(stderr, "startup: %8.1f ms since exec %8.1f ms since main  %s\n", since_exec, since_main, what);
    std::fflush(stderr);
  }

  // Has the page note when its first screen is in: the first moment the
  // app's root element holds text (sign-in or the planner; the loading note
  // before it is style, not text), and the next frame after that. Add before
  // the page loads.
  static void watch_first_screen(WebKitWebView* view) {
    const char* js =
        "(() => { const seen = () => { const app = document.getElementById('app');"
        " if (!app || !app.textContent.trim()) return false;"
        " window.__startupFirstScreen = performance.now();"
        " requestAnimationFrame(() => { window.__startupFirstScreenFrame = performance.now(); });"
        " return true; };"
        " const watch = new MutationObserver(() => { if (seen()) watch.disconnect(); });"
        " watch.observe(document, { childList: true, subtree: true, characterData: true }); })();";
    WebKitUserScript* script = webkit_user_script_new(js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
  }

  // Asks the page, every 50 ms, for the wall-clock times of its first
  // contentful paint and first screen, and marks them once it has both (or
  // 5 s after the first paint without a first screen).
  void watch_first_paint(WebKitWebView* view) const {
    struct Watch {
      const Clock* clock;
      WebKitWebView* view;
      bool asking = false, done = false;
    };
    auto* watch = new Watch{this, WEBKIT_WEB_VIEW(g_object_ref(view))};
    g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* w = static_cast<Watch*>(data);
      if (w->done) {
        g_object_unref(w->view);
        delete w;
        return G_SOURCE_REMOVE;
      }
      if (w->asking) return G_SOURCE_CONTINUE;
      w->asking = true;
      const char* js =
          "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
          " if (!e) return null;"
          " const screen = window.__startupFirstScreenFrame;"
          " if (screen === undefined && performance.now() - e.startTime < 5000) return null;"
          " const n = performance.getEntriesByType('navigation')[0] || {};"
          " const at = (v) => v > 0 ? performance.timeOrigin + v : -1;"
          " return [['first contentful paint', at(e.startTime)],"
          "  ['page: response end', at(n.responseEnd)], ['page: DOM interactive', at(n.domInteractive)],"
          "  ['page: DOMContentLoaded', at(n.domContentLoadedEventStart)],"
          "  ['page: load event', at(n.loadEventStart)],"
          "  ['page: first screen in the DOM', at(window.__startupFirstScreen)],"
          "  ['page: first screen drawn', at(screen)]]; })()";
      webkit_web_view_evaluate_javascript(
          w->view, js, -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer asked) {
            auto* a = static_cast<Watch*>(asked);
            a->asking = false;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (!v) return;
            if (!jsc_value_is_array(v)) {
              g_object_unref(v);
              return;
            }
            // Each entry: a name and the wall-clock time, or -1 when the page
            // has not reached it (yet).
            for (int i = 0;; ++i) {
              JSCValue* entry = jsc_value_object_get_property_at_index(v, static_cast<guint>(i));
              if (!jsc_value_is_array(entry)) {
                g_object_unref(entry);
                break;
              }
              JSCValue* name = jsc_value_object_get_property_at_index(entry, 0);
              JSCValue* when = jsc_value_object_get_property_at_index(entry, 1);
              char* text = jsc_value_to_string(name);
              double epoch = jsc_value_to_double(when);
              if (epoch > 0) a->clock->mark_since_main(epoch - a->clock->main_real, text);
              g_free(text);
              g_object_unref(when);
              g_object_unref(name);
              g_object_unref(entry);
            }
            g_object_unref(v);
            a->done = true;
          },
          w);
      return G_SOURCE_CONTINUE;
    }, watch);
  }

  // Marks the page's load steps and ends the process when it has loaded:
  // the end of the measured start-up.
  void load_changed(WebKitWebView* view, WebKitLoadEvent event) const {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        mark("load started");
        break;
      case WEBKIT_LOAD_COMMITTED:
        mark("load committed");
        break;
      case WEBKIT_LOAD_FINISHED:
        mark("load finished");
        if (!hold) _exit(0);
        if (on) watch_first_paint(view);
        break;
      default:
        break;
    }
  }
};

}  // namespace startup_trace
