/*
 * Parses absolute address text into a Url in one forward scan. Blanks are trimmed and tabs and
 * line breaks removed, then scheme, authority (credentials, host, port), path, query and fragment
 * are read in that order, each percent-encoded with the EncodeSet that fits its place. Hosts of
 * the special schemes are percent-decoded, checked and lower-cased, and become canonical IPv4 or
 * IPv6 text when numeric; other hosts are only checked and encoded. Path segments are collected in
 * a vector so "." and ".." can be resolved before the path is joined. Url::href and Url::origin
 * rebuild text from the stored fields.
 */
#include "framework/url.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fw::url {
namespace {

// Every byte below 0x20 or above 0x7e (DEL and all non-ASCII) is in each set. The lambdas build
// each set on the one below it, so Path includes Query and Userinfo includes Path. Fragment is not
// built on Query: it holds '`' but not '#'.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  auto userinfo = [&] {
    return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return query();
    case EncodeSet::SpecialQuery: return query() || c == '\'';
    case EncodeSet::Path: return path();
    case EncodeSet::Userinfo: return userinfo();
    case EncodeSet::Component: return userinfo() || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  // Reached only for a value outside the enumerators; such a byte is encoded.
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive only for ASCII letters; every other byte must match exactly, and different
// lengths never match.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}


// The port an address of this scheme leaves out; parse drops an explicit port equal to it. A
// scheme not listed has no default, so any port written for it is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex
// with "0x". Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A leading "0x" or "0X" selects hex, and a leading 0 followed by more characters selects octal:
  // "0x1F" is 31 and "017" is 15, while "0" alone stays decimal.
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare prefix counts as zero: "0x" yields 0.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    // A digit beyond the radix, such as '8' in the octal "018", makes the part no number.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xffffffffffULL) v = 0xffffffffffULL;  // large enough to fail, without overflow
  }
  return v;
}

// Always returns at least one part; n dots give n+1 parts, empty ones included: "a..b." gives "a",
// "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, then only the last
// label counts: "example.1." and "a.0x1f" qualify, "example.com" does not, and "." leaves an empty
// label, which does not.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  // Every part but the last must fit one byte. The last fills all remaining bytes, so its bound
  // grows as parts get fewer: with 4 parts it must be below 256, with 1 part below 2^32.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ULL << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// inet_pton checks the syntax and gives 16 bytes in network order. The text is then rebuilt in
// canonical form: lower-case hex without leading zeros, in brackets.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A run at the start has nothing before it, so "::" is written; otherwise the previous piece
      // already wrote its ':' and one more makes "::". Example: 2001:db8:0:0:0:0:0:1 becomes
      // "[2001:db8::1]", and all zeros become "[::]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Bracketed text is IPv6. Anything else is percent-decoded first, so "%41" counts as 'A' and is
// then lower-cased, and forbidden characters are refused even when they were encoded.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;  // would need IDNA processing
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
    if (std::strchr("#%/:<>?@[\\]^|", c)) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Dot segments are also recognised in their percent-encoded forms, case-insensitively, on the raw
// segment before it is encoded.
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// A '%' not followed by two hex digits is copied and the scan moves on one byte, so "%zz" stays as
// written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Upper-case hex: a space becomes "%20" and byte 0xE9 becomes "%E9". The output is never shorter
// than the input, which is reserved up front.
std::string percent_encode(std::string_view text, EncodeSet set) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// The schemes whose addresses browsers parse with an authority, '\' as '/'
// and a path that always begins with '/'. "file" is one too, with rules of
// its own that nothing here needs.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The host of an address of another scheme: kept as written (case
// included), characters outside printable ASCII percent-encoded; empty is
// allowed.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  // Brackets mean IPv6, as for special hosts. Other text is checked for forbidden characters but
  // never decoded or lower-cased, and only bytes outside printable ASCII are then encoded.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char c : input)
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || std::strchr("#/:<>?@[\\]^|", c))
      return std::nullopt;
  return percent_encode(input, EncodeSet::C0Control);
}

// '\' separates like '/' only for special schemes; for any other scheme it is an ordinary path
// byte.
bool is_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url u;
  std::size_t i = 0;
  // A scheme must start with an ASCII letter; later characters may be letters, digits, '+', '-' or
  // '.', all lower-cased, and the first other character must be ':'. "1http:x" and "http//x" both
  // fail.
  if (in.empty() || !((in[0] >= 'a' && in[0] <= 'z') || (in[0] >= 'A' && in[0] <= 'Z'))) return std::nullopt;
  while (i < in.size() && (std::isalnum(static_cast<unsigned char>(in[i])) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    u.scheme += lower(in[i++]);
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  ++i;
  const bool special = special_scheme(u.scheme);
  // Recognised as special, yet refused, so a "file" address never parses.
  if (u.scheme == "file") return std::nullopt;
  const auto defport = default_port(u.scheme);

  // A '?' starts a query that runs to the first '#', and a '#' starts a fragment that takes the
  // rest; a later '#' stays literal because Fragment does not encode it. "x?" stores an empty
  // query, which differs from having no '?' at all.
  auto query_or_fragment = [&in, &u, &i, special] {
    if (i < in.size() && in[i] == '?') {
      std::size_t hash = in.find('#', i + 1);
      std::size_t qend = hash == std::string::npos ? in.size() : hash;
      u.query = percent_encode(std::string_view(in).substr(i + 1, qend - i - 1),
                               special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      i = qend;
    }
    if (i < in.size() && in[i] == '#')
      u.fragment = percent_encode(std::string_view(in).substr(i + 1), EncodeSet::Fragment);
  };

  // Special schemes skip any run of '/' and '\', even none, so "http:example.com" and
  // "http:\\example.com" read the same host.
  if (special) {
    while (i < in.size() && is_separator(in[i], true)) ++i;
  } else if (in.compare(i, 2, "//") == 0) {
    i += 2;
  } else if (i < in.size() && in[i] == '/') {
    // A single '/' after ':' gives a path with no host, as in "app:/x".
    u.has_host = false;
  } else {
    // "mailto:x", "app:auth": an opaque path, taken as written.
    u.has_host = false;
    u.opaque_path = true;
    std::size_t end = in.find_first_of("?#", i);
    if (end == std::string::npos) end = in.size();
    u.path = percent_encode(std::string_view(in).substr(i, end - i), EncodeSet::C0Control);
    i = end;
    query_or_fragment();
    return u;
  }

  if (u.has_host) {
    // Authority: up to the path, query or fragment.
    std::size_t end = in.find_first_of(special ? "/\\?#" : "/?#", i);
    if (end == std::string::npos) end = in.size();
    std::string_view authority(in.data() + i, end - i);
    // The last '@' ends the credentials, so "a@b@host" has the username "a%40b", because Userinfo
    // encodes '@'.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view cred = authority.substr(0, at);
      // Only the first ':' splits the username from the password; later ones stay in the password,
      // encoded as %3A.
      auto colon = cred.find(':');
      u.username = percent_encode(cred.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) u.password = percent_encode(cred.substr(colon + 1), EncodeSet::Userinfo);
      authority.remove_prefix(at + 1);
    }
    std::string_view hostpart = authority, portpart;
    bool has_port = false;
    {
      // A ':' inside brackets belongs to an IPv6 host, not to the port: "[::1]:8080" splits after
      // ']'.
      bool in_brackets = false;
      for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
          hostpart = authority.substr(0, k);
          portpart = authority.substr(k + 1);
          has_port = true;
          break;
        }
      }
    }
    // Only an address of another scheme may have an empty host, and then
    // neither credentials nor a port.
    if (hostpart.empty() && (special || has_port || at != std::string_view::npos)) return std::nullopt;
    auto host = special ? parse_host(hostpart) : parse_opaque_host(hostpart);
    if (!host) return std::nullopt;
    u.host = *host;
    // An empty port, as in "host:", is accepted and leaves no port.
    if (has_port && !portpart.empty()) {
      if (portpart.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      unsigned long port = 0;
      for (char c : portpart) {
        // Checked after each digit, so long digit runs cannot overflow. Leading zeros are fine:
        // "0080" is 80.
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (!defport || port != *defport) u.port = static_cast<std::uint16_t>(port);
    }
    i = end;
  }

  // Path. Another scheme's address with a host may have none at all
  // ("app://host?x"); a special one always has at least "/".
  const bool no_path = !special && u.has_host && (i >= in.size() || in[i] == '?' || in[i] == '#');
  if (!no_path) {
    std::vector<std::string> segments;
    // Only one leading separator is consumed, so it adds no empty first segment; a second one
    // does: "app:/a//b" keeps "/a//b".
    if (i < in.size() && is_separator(in[i], special)) ++i;
    std::string buffer;
    for (;; ++i) {
      bool at_end = i >= in.size() || in[i] == '?' || in[i] == '#';
      bool slash = !at_end && is_separator(in[i], special);
      if (at_end || slash) {
        // Segments are resolved at each separator. ".." removes the previous segment, never going
        // above the root, and "." is dropped. At the end of the path each still leaves an empty
        // segment so the path ends in '/': "/a/b/.." and "/a/." both give "/a/".
        if (double_dot(buffer)) {
          if (!segments.empty()) segments.pop_back();
          if (!slash) segments.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash) segments.emplace_back();
        } else {
          segments.push_back(buffer);
        }
        buffer.clear();
        if (at_end) break;
        continue;
      }
      buffer += in[i];
    }
    // Segments are encoded only after resolution, so an encoded dot segment such as "%2e" has
    // already been removed.
    for (const auto& s : segments) u.path += "/" + percent_encode(s, EncodeSet::Path);
  }
  query_or_fragment();
  return u;
}

std::string Url::origin() const {
  if (!special_scheme(scheme)) return "null";
  std::string o = scheme + "://" + host;
  if (port) o += ":" + std::to_string(*port);
  return o;
}

std::string Url::href() const {
  std::string s = scheme + ":";
  if (has_host) {
    s += "//";
    // Credentials are written when either part is non-empty; a password without a username gives
    // ":pw@".
    if (!username.empty() || !password.empty()) {
      s += username;
      if (!password.empty()) s += ":" + password;
      s += "@";
    }
    s += host;
    if (port) s += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    s += "/.";  // so that the path's empty first segment is not read as a host
  }
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

}  // namespace fw::url
