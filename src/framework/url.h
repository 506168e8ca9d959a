// Absolute addresses parsed the way browsers parse them (the WHATWG URL
// rules). Unlike an RFC 3986 parser this percent-encodes what a path, query
// or fragment may not hold (non-ASCII as the bytes of its UTF-8 form),
// leaves '%' as it is, drops tabs and line breaks, trims blanks around the
// address, and resolves dot segments, also their percent-encoded forms
// ("%2e", ".%2E", ...).
//
// The schemes that browsers treat specially (http, https, ws, wss, ftp)
// always have a host, which is lower-cased, and read '\' as '/'. Any other
// scheme ("app.kestrune", "mailto") has a host, kept as written, only when
// "//" follows the scheme; without one its path is either a '/'-path or,
// when no '/' follows the ':', an opaque text ("mailto:a@b").
//
// Left out: relative addresses, "file" addresses, and host names with
// non-ASCII characters (they need IDNA processing); those do not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw::url {

// The value of one hexadecimal digit, or -1 when `c` is none.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every '%' followed by two hexadecimal digits into its byte; any
// other text, a lone '%' included, stays as it is. Bytes, not necessarily
// UTF-8.
std::string percent_decode(std::string_view s);

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username, password;  // percent-encoded
  std::string host;    // special schemes: lower case; IPv4 dotted, IPv6 in brackets
  bool has_host = true;  // false: no "//" authority (other schemes only)
  std::optional<std::uint16_t> port;  // absent when the scheme's default
  // Special schemes: begins with '/'. Other schemes: empty, or beginning
  // with '/', or opaque (whatever followed the ':').
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The serialized address.
  std::string href() const;
  // scheme "://" host [":" port]; "null" for other schemes, whose origins
  // are opaque.
  std::string origin() const;
};

std::optional<Url> parse(std::string_view input);

enum class EncodeSet {
  C0Control,     // only C0 controls (and, as in every set, non-ASCII and DEL)
  Fragment,      // C0 controls, space, '"', '<', '>', '`'
  Query,         // C0 controls, space, '"', '#', '<', '>'
  SpecialQuery,  // Query and '\''
  Path,          // Query and '?', '`', '{', '}'
  Userinfo,      // Path and '/', ':', ';', '=', '@', '[' to '^', '|'
  Component,     // Userinfo and '$' to '&', '+', ','
};

// Percent-encodes the bytes of `text` that `set` holds, and every byte
// outside ASCII. '%' itself is only encoded by no set.
std::string percent_encode(std::string_view text, EncodeSet set);

}  // namespace fw::url
