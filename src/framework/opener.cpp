#include "framework/opener.h"

#include <gio/gio.h>

namespace fw {

std::optional<std::string> open_url(const std::string& url) {
  GError* err = nullptr;
  // Looks up the handler and spawns it directly (no shell); the handler's
  // process is not waited for.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::nullopt;
  std::string text = err ? err->message : "no handler could be started";
  if (err) g_error_free(err);
  return text;
}

}  // namespace fw
