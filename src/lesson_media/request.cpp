// Parsing lesson media addresses, media types, origin headers, and the
// answers built from bytes held.
#include <glib.h>

#include <algorithm>
#include <charconv>

#include "framework/content.h"
#include "lesson_media/lesson_media.h"
#include "framework/url.h"

namespace kestrune::lesson_media {
namespace {

// The only two folders an address may name; a LessonFile's folder views one of these literals,
// which live for the whole program, never the decoded request text.
constexpr std::string_view kAudio = "lesson-audio";
constexpr std::string_view kImages = "lesson-images";

// Decodes each "%XY" pair to one byte and copies every other character unchanged; a '%' with fewer
// than two characters after it, or a pair it cannot read, makes the whole path unreadable.
// Example: "a%2Fb" gives "a/b", which is then split as two segments.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    char a = s[i + 1], b = s[i + 2];
    int v;
    if (fw::url::hex_digit(a) >= 0 && fw::url::hex_digit(b) >= 0)
      v = fw::url::hex_digit(a) * 16 + fw::url::hex_digit(b);
    else if (a == '+' && fw::url::hex_digit(b) >= 0)
      v = fw::url::hex_digit(b);
    else
      return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// Equality that ignores case for ASCII letters only; used for header names and for the encoded dot
// forms.
bool ascii_ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

// Refuses controls and whitespace of any kind, plus '#', '?' and '\\', which a URL parser reads as
// fragment, query or path separators.
bool refused_char(gunichar c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
      c == 0x205f || c == 0x3000)
    return true;
  return c == '#' || c == '?' || c == '\\';
}

// An empty segment (from "//" or a trailing '/') and any dot segment are refused, so a path cannot
// climb out of its lesson folder.
bool segment_ok(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  // A segment that the back-end address's parse would read as a dot
  // segment leaves the lesson folders: refused too.
  for (std::string_view dot : {"%2e", ".%2e", "%2e.", "%2e%2e"})
    if (ascii_ieq(seg, dot)) return false;
  const char* p = seg.data();
  const char* end = seg.data() + seg.size();
  while (p < end) {
    if (refused_char(g_utf8_get_char(p))) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

bool is_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

// Only plain decimal digits reach from_chars, so no sign is accepted; a value above 2^64-1 gives
// nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unicode White_Space characters at either end go.
std::string_view trim_white(std::string_view s) {
  auto white_at = [](std::string_view t, std::size_t i) { return g_unichar_isspace(g_utf8_get_char(t.data() + i)); };
  // Text that is not valid UTF-8 is returned untouched rather than walked character by character.
  if (!g_utf8_validate_len(s.data(), s.size(), nullptr)) return s;
  while (!s.empty() && white_at(s, 0)) s.remove_prefix(g_utf8_next_char(s.data()) - s.data());
  while (!s.empty()) {
    // Steps back to the start of the last character, so a multi-byte space such as U+3000 is
    // removed whole.
    const char* last = g_utf8_find_prev_char(s.data(), s.data() + s.size());
    if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
    s.remove_suffix(static_cast<std::size_t>(s.data() + s.size() - last));
  }
  return s;
}

// A full 200 answer; accept-ranges tells the reader it may ask for byte ranges later.
fw::HttpAnswer whole(std::string bytes, std::string_view type) {
  std::string length = std::to_string(bytes.size());
  return fw::HttpAnswer{200,
                        {{"accept-ranges", "bytes"}, {"content-type", std::string(type)}, {"content-length", length}},
                        std::move(bytes)};
}

}  // namespace

// The whole path is decoded before the marker is sought, so "%3Ftoken%3D" counts as "?token=".
// Example: "/lesson-images/u1/p.png%3Ftoken%3Dab_1" gives folder lesson-images, rest "u1/p.png",
// token "ab_1".
std::optional<LessonFile> lesson_file(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto decoded = percent_decode(path);
  if (!decoded || !g_utf8_validate_len(decoded->data(), decoded->size(), nullptr)) return std::nullopt;
  std::string_view text(*decoded);
  // The first marker splits location from token; since '?' and '=' are not allowed in a token, a
  // second marker makes the request refused.
  auto mark = text.find("?token=");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view token = text.substr(mark + 7), location = text.substr(0, mark);
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-';
      }))
    return std::nullopt;
  auto slash = location.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view folder_text = location.substr(0, slash);
  std::string_view folder;
  if (folder_text == kAudio)
    folder = kAudio;
  else if (folder_text == kImages)
    folder = kImages;
  else
    return std::nullopt;
  std::string_view rest = location.substr(slash + 1);
  std::size_t start = 0;
  // Checks every '/'-separated segment of rest, the last included, so "a/" fails on its empty
  // tail.
  for (;;) {
    auto next = rest.find('/', start);
    if (!segment_ok(rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start)))
      return std::nullopt;
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return LessonFile{std::string(rest), std::string(token), folder};
}

// Takes the text after the last dot anywhere in the path, so "u1.v2/file" gives "bin" because
// "v2/file" holds a '/'; endings over five characters also give "bin", and "A.MP3" gives "mp3".
std::string ending(std::string_view text) {
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return "bin";
  std::string_view after = text.substr(dot + 1);
  if (after.empty() || after.size() > 5 || !std::all_of(after.begin(), after.end(), [](char c) { return g_ascii_isalnum(c); }))
    return "bin";
  std::string out(after);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string_view content_type(std::string_view rest) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},   {"gif", "image/gif"},   {"webp", "image/webp"},  {"avif", "image/avif"},
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"svg", "image/svg+xml"}, {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},   {"mp4", "audio/mp4"},   {"aac", "audio/aac"},    {"wav", "audio/wav"},
      {"flac", "audio/flac"}, {"webm", "audio/webm"}, {"ogg", "audio/ogg"},    {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
  };
  // An unknown ending, the "bin" fallback included, maps to application/octet-stream.
  std::string e = ending(rest);
  for (const auto& [k, v] : table)
    if (k == e) return v;
  return "application/octet-stream";
}

// Leaves the answer untouched for a missing origin or one outside fw::kAppPageOrigins; otherwise
// each header is set once, after removing any earlier copy whatever its letter case.
fw::HttpAnswer with_app_origin(fw::HttpAnswer answer, const std::string* origin) {
  if (!origin) return answer;
  if (std::none_of(std::begin(fw::kAppPageOrigins), std::end(fw::kAppPageOrigins),
                   [&](std::string_view o) { return *origin == o; }))
    return answer;
  auto set = [&](const char* name, const std::string& value) {
    std::erase_if(answer.headers, [&](const auto& h) { return ascii_ieq(h.first, name); });
    answer.headers.emplace_back(name, value);
  };
  set("access-control-allow-origin", *origin);
  set("vary", "Origin");
  return answer;
}

fw::HttpAnswer status_only(int code) { return fw::HttpAnswer{code, {{"accept-ranges", "bytes"}}, {}}; }

// Serves one range, "bytes=a-b", "bytes=a-" or "bytes=-n"; anything unreadable, several ranges
// included, falls back to the whole object with 200. Example with 50 bytes: "bytes=0-99" gives 206
// for 0-49/50, "bytes=-20" gives 30-49, "bytes=60-" gives 416.
fw::HttpAnswer answer_from_whole(std::string bytes, std::string_view type, const std::optional<std::string>& range) {
  const std::uint64_t total = bytes.size();
  // An empty object has no byte to point at, so any range is ignored and 200 is sent.
  if (!range || total == 0) return whole(std::move(bytes), type);
  std::string_view range_text = trim_white(*range);
  if (range_text.rfind("bytes=", 0) != 0) return whole(std::move(bytes), type);
  range_text.remove_prefix(6);
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return whole(std::move(bytes), type);
  std::string_view a = range_text.substr(0, dash), b = range_text.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (!a.empty() && !b.empty()) {
    auto fa = number(a), fb = number(b);
    if (!fa || !fb) return whole(std::move(bytes), type);
    first = *fa;
    last = std::min(*fb, total - 1);
  } else if (!a.empty()) {
    auto fa = number(a);
    if (!fa) return whole(std::move(bytes), type);
    first = *fa;
    last = total - 1;
  } else if (!b.empty()) {
    auto n = number(b);
    if (!n) return whole(std::move(bytes), type);
    // A suffix longer than the object covers all of it; "bytes=-0" makes first equal total and so
    // ends in 416.
    first = *n <= total ? total - *n : 0;
    last = total - 1;
  } else {
    return whole(std::move(bytes), type);
  }
  if (first >= total)
    return fw::HttpAnswer{416, {{"accept-ranges", "bytes"}, {"content-range", "bytes */" + std::to_string(total)}}, {}};
  // A reversed range such as "30-10" is treated as unusable, not unsatisfiable.
  if (last < first) return whole(std::move(bytes), type);
  std::string part = bytes.substr(first, last - first + 1);
  // Releases the full copy before the answer is built, so only the part stays held.
  bytes = std::string();
  return fw::HttpAnswer{206,
                        {{"accept-ranges", "bytes"},
                         {"content-type", std::string(type)},
                         {"content-length", std::to_string(part.size())},
                         {"content-range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                               std::to_string(total)}},
                        std::move(part)};
}

}  // namespace kestrune::lesson_media
