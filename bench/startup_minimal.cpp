// The floor for the shell's start-up: the least a GTK and WebKitGTK program
// does to show the same page. One window of the main window's size with a
// web view, the app scheme registered, its answers made by the same content
// resolver from the same built-in asset table under the same policy, on the
// main thread. Ends with status 0 the moment the page has finished loading.
//
// With STARTUP_TRACE set, milestones go to standard error.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/asset_table.h"
#include "config/builtin_config.h"
#include "framework/content.h"
#include "startup_trace.h"

namespace {

startup_trace::Clock* trace = nullptr;
const fw::ContentResolver* resolver = nullptr;

void answer(WebKitURISchemeRequest* request, gpointer) {
  if (trace->on) trace->mark(("asked " + std::string(webkit_uri_scheme_request_get_uri(request))).c_str());
  fw::HttpAnswer a = resolver->answer(webkit_uri_scheme_request_get_uri(request), fw::kAppOrigin);
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  if (trace->on) trace->mark(("answered " + std::string(webkit_uri_scheme_request_get_uri(request))).c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) { trace->load_changed(view, event); }

}  // namespace

int main(int argc, char** argv) {
  static startup_trace::Clock clock;
  trace = &clock;
  clock.mark("main");
  gtk_init(&argc, &argv);
  clock.mark("toolkit ready");

  static const fw::ContentResolver content(kestrune::config::asset_table(),
                                           kestrune::config::content_security_policy());
  resolver = &content;

  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(fw::kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  clock.mark("web context made, scheme registered");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrune");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  if (clock.on) startup_trace::Clock::watch_first_screen(WEBKIT_WEB_VIEW(view));
  const std::string start(fw::kAppOriginUrl);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  clock.mark("web view made, load asked");
  gtk_widget_show_all(window);
  clock.mark("window shown");
  gtk_main();
  return 1;
}
