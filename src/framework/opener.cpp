#include "framework/opener.h"

#include <gio/gio.h>

#include <string_view>

#include "framework/render_policy.h"

namespace fw {

std::optional<std::string> open_url(const std::string& url) {
  GError* err = nullptr;
  // Looks up the handler and spawns it directly (no shell); the handler's
  // process is not waited for.
  // The handler gets the environment of every program this one starts.
  GAppLaunchContext* context = g_app_launch_context_new();
  gchar** inherited = g_app_launch_context_get_environment(context);
  for (gchar** e = inherited; *e; ++e) {
    std::string_view entry = *e;
    g_app_launch_context_unsetenv(context, std::string(entry.substr(0, entry.find('='))).c_str());
  }
  g_strfreev(inherited);
  for (const std::string& entry : child_environment()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    g_app_launch_context_setenv(context, entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
  }
  bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &err);
  g_object_unref(context);
  if (launched) return std::nullopt;
  std::string text = err ? err->message : "no handler could be started";
  if (err) g_error_free(err);
  return text;
}

}  // namespace fw
