// GLib errors as text.
#pragma once

#include <glib.h>

#include <string>

namespace fw {

// The error's message (or "unknown error"); frees the error.
inline std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace fw
