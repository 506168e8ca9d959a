// Absolute web addresses parsed the way browsers parse them (the WHATWG URL
// rules), for the schemes with an authority that browsers treat specially:
// http, https, ws, wss and ftp. Unlike an RFC 3986 parser this percent-encodes
// what a path, query or fragment may not hold (non-ASCII as the bytes of its
// UTF-8 form), leaves '%' as it is, reads '\' as '/', and resolves dot
// segments, also their percent-encoded forms ("%2e", ".%2E", ...).
//
// Left out: relative addresses, other schemes, and host names with non-ASCII
// characters (they need IDNA processing); those do not parse.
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

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username, password;  // percent-encoded
  std::string host;    // lower case; IPv4 dotted, IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when the scheme's default
  std::string path;    // begins with '/'
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The serialized address.
  std::string href() const;
  // scheme "://" host [":" port]
  std::string origin() const;
};

std::optional<Url> parse(std::string_view input);

enum class EncodeSet {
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
