// Small Unicode tests that GLib does not offer in the exact form we need.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace fw {

// The code points with the Unicode White_Space property.
inline bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// `bytes` read as UTF-8 the way browsers decode text: every maximal invalid
// subpart (a stray byte, or the longest start of a sequence that cannot be
// completed) becomes one U+FFFD, and everything valid stays, NUL included.
// GLib's g_utf8_make_valid() would also replace NUL, which is valid UTF-8.
// Text that is valid already comes back as it was given, without a copy.
std::string lossy_utf8(std::string bytes);

}  // namespace fw
