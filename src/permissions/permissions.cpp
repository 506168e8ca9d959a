/*
 * Answers the web engine's permission requests by comparing the page's address with the app's own
 * origin. Scheme, host and effective port must all match, and a missing port takes the scheme's
 * default. A matching page gets microphone, camera and location; every other case gets the
 * engine's default answer.
 */
#include "permissions/permissions.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/content.h"

namespace kestrune::permissions {

namespace {

// The URL standard's special schemes and their default ports.
int default_port(const char* scheme) {
  if (!scheme) return -1;
  if (!std::strcmp(scheme, "http") || !std::strcmp(scheme, "ws")) return 80;
  if (!std::strcmp(scheme, "https") || !std::strcmp(scheme, "wss")) return 443;
  if (!std::strcmp(scheme, "ftp")) return 21;
  return -1;
}

int effective_port(GUri* u) {
  int p = g_uri_get_port(u);
  return p != -1 ? p : default_port(g_uri_get_scheme(u));
}

bool same_text(const char* a, const char* b) {
  // Two absent parts count as equal, such as two addresses with no host; one absent part never
  // matches a present one.
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

bool is_own_origin(const char* address) {
  if (!address) return false;
  // If either address fails to parse, the answer is false rather than an error; both parsed URIs
  // are released before returning.
  GUri* own = g_uri_parse(std::string(fw::kAppOriginUrl).c_str(), G_URI_FLAGS_NONE, nullptr);
  GUri* other = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  bool same = own && other && same_text(g_uri_get_scheme(own), g_uri_get_scheme(other)) &&
              same_text(g_uri_get_host(own), g_uri_get_host(other)) && effective_port(own) == effective_port(other);
  if (own) g_uri_unref(own);
  if (other) g_uri_unref(other);
  return same;
}

fw::PermissionAnswer answer(WebKitWebView* view, fw::PermissionKind kind) {
  return answer_for(webkit_web_view_get_uri(view), kind);
}

fw::PermissionAnswer answer_for(const char* address, fw::PermissionKind kind) {
  if (!is_own_origin(address)) return fw::PermissionAnswer::Default;
  switch (kind) {
    case fw::PermissionKind::Microphone:
    case fw::PermissionKind::Camera:
    case fw::PermissionKind::Geolocation:
      return fw::PermissionAnswer::Allow;
    default:
      return fw::PermissionAnswer::Default;
  }
}

void enable_media_streams(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) {
    std::fprintf(stderr, "media streams: the webview has no settings\n");
    return;
  }
  webkit_settings_set_enable_media_stream(settings, TRUE);
}

}  // namespace kestrune::permissions
