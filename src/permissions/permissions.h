// Answers to the web engine's permission requests.
#pragma once

#include "framework/app.h"

namespace kestrune::permissions {

// Microphone, camera and location for the app's own pages; the engine's own
// handling for everything else. Never refuses.
fw::PermissionAnswer answer(WebKitWebView* view, fw::PermissionKind kind);
// The same decision for the address of the page shown in the web view.
fw::PermissionAnswer answer_for(const char* address, fw::PermissionKind kind);
// Whether `address` has the app's own origin (scheme, host, port).
bool is_own_origin(const char* address);
// Turns the engine's media-stream support on in `view`.
void enable_media_streams(WebKitWebView* view);

}  // namespace kestrune::permissions
