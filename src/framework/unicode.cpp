#include "framework/unicode.h"

namespace fw {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad_len` set to the
// number of bytes that make up the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // How many continuation bytes follow a lead byte, and the range the first
  // of them must fall in (overlong forms, surrogates and code points above
  // U+10FFFF are cut off there).
  std::size_t need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // The byte that breaks the sequence is not part of it: it starts afresh.
    if (j >= s.size() || static_cast<unsigned char>(s[j]) < lower || static_cast<unsigned char>(s[j]) > upper) {
      bad_len = j - i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return bytes;  // valid: no copy

  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes, 0, i);
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace fw
