// The shipped front end served by the content resolver into a real web view:
// the policy that serving builds lets the hashed inline scripts, the nonce'd
// style sheets and the app's own modules run, and refuses an inline script
// made at run time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "config/asset_table.h"
#include "framework/content.h"

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data: blob: https: lessonmedia: http://lessonmedia.localhost; "
    "style-src 'self' 'unsafe-inline' https://fonts.example.net https://js.pay.example.com; "
    "script-src 'self' 'wasm-unsafe-eval' https://js.pay.example.com; "
    "connect-src 'self' ipc: http://ipc.localhost https: wss: lessonmedia: http://lessonmedia.localhost; "
    "font-src 'self' data: https://fontfiles.example.net; "
    "media-src 'self' blob: https: lessonmedia: http://lessonmedia.localhost; frame-src https:; "
    "worker-src 'self' blob:; manifest-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'";

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* resolver = static_cast<const fw::ContentResolver*>(data);
  fw::HttpAnswer a = resolver->answer(webkit_uri_scheme_request_get_uri(request), fw::kAppOrigin);
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct Eval {
  bool done = false;
  std::string text;
};

void on_eval(GObject* view, GAsyncResult* result, gpointer data) {
  auto* e = static_cast<Eval*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* s = jsc_value_to_string(value);
    e->text = s;
    g_free(s);
    g_object_unref(value);
  } else {
    e->text = std::string("error: ") + (error ? error->message : "?");
    g_clear_error(&error);
  }
  e->done = true;
}

template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

std::string eval(WebKitWebView* view, const std::string& script) {
  Eval e;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_eval, &e);
  spin_until([&] { return e.done; }, std::chrono::seconds(10));
  return e.text;
}

// Waits until the page reports a value for `probe` (a script giving text).
std::string wait_for(WebKitWebView* view, const std::string& probe, const std::string& want) {
  std::string last;
  spin_until(
      [&] {
        last = eval(view, probe);
        return last == want;
      },
      std::chrono::seconds(15));
  return last;
}

TEST(ContentPolicy, ShippedPagesRunUnderTheServedPolicy) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  fw::ContentResolver resolver(kestrune::config::asset_table(), kPolicy);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "app", serve, &resolver, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  webkit_web_view_load_uri(view, "app://localhost/");
  const std::string dataset = "(() => { const d = document.documentElement.dataset; "
                              "return [d.boot, d.cspBlocked, d.unhashed, document.querySelector('.shell-brand') ? 'shell' : ''].join('|'); })()";
  // The boot script ran (its hash is listed), the module drew the shell
  // ('self'), the run-time script was refused and never ran.
  EXPECT_EQ(wait_for(view, dataset, "ok|yes||shell"), "ok|yes||shell");
  // The inline <style> carries the nonce the policy lists, so it applies.
  EXPECT_EQ(eval(view, "getComputedStyle(document.documentElement).backgroundColor"), "rgb(247, 245, 240)");
  // Nonces in the page match the policy's sources; no marker is left.
  EXPECT_EQ(eval(view, "String(document.documentElement.outerHTML.includes('__FW_'))"), "false");

  // The stored theme is applied before anything is drawn.
  eval(view, "localStorage.setItem('theme', JSON.stringify({mode: 'dark', textSize: 'large'}))");
  webkit_web_view_reload(view);
  EXPECT_EQ(wait_for(view, "[document.documentElement.dataset.theme, document.documentElement.dataset.textSize, "
                           "document.documentElement.dataset.boot].join('|')",
                     "dark|large|ok"),
            "dark|large|ok");

  // A folder's index page and its own policy.
  webkit_web_view_load_uri(view, "app://localhost/courses/");
  EXPECT_EQ(wait_for(view, "document.title", "Courses · Kestrune"), "Courses · Kestrune");

  gtk_widget_destroy(window);
  g_object_unref(context);
  g_object_unref(data);
}

}  // namespace
