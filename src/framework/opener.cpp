#include "framework/opener.h"

#include <gio/gio.h>

#include "framework/render_policy.h"

namespace fw {

std::optional<std::string> open_url(const std::string& url) {
  GError* err = nullptr;
  // Looks up the handler and spawns it directly (no shell); the handler's
  // process is not waited for.
  // The handler gets the user's environment, without the drawing switches
  // meant for this program's own web views.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : own_render_environment()) g_app_launch_context_unsetenv(context, name.c_str());
  bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &err);
  g_object_unref(context);
  if (launched) return std::nullopt;
  std::string text = err ? err->message : "no handler could be started";
  if (err) g_error_free(err);
  return text;
}

}  // namespace fw
