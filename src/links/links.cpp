#include "links/links.h"

#include <glib.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "framework/opener.h"
#include "framework/strict_json.h"
#include "framework/unicode.h"

namespace kestrune::links {

namespace {

// The value of `key` in a table record: present once, of the expected kind.
const fw::Json& field(const fw::Json& record, const char* key, const char* record_name) {
  auto it = record.find(key);
  if (it == record.end()) throw std::runtime_error(std::string("missing field `") + key + "`, expected " + record_name);
  return *it;
}

std::string text_field(const fw::Json& record, const char* key, const char* record_name) {
  const fw::Json& v = field(record, key, record_name);
  if (!v.is_string())
    throw std::runtime_error(std::string("invalid type: ") + v.type_name() + " at `" + key + "`, expected a string");
  return v.get<std::string>();
}

std::vector<std::string> texts_field(const fw::Json& record, const char* key, const char* record_name) {
  const fw::Json& v = field(record, key, record_name);
  if (!v.is_array())
    throw std::runtime_error(std::string("invalid type: ") + v.type_name() + " at `" + key + "`, expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string())
      throw std::runtime_error(std::string("invalid type: ") + e.type_name() + " in `" + key + "`, expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

fw::Json read_record(std::string_view text, const char* record_name) {
  fw::Json v = fw::json::parse_strict(text);
  if (!v.is_object())
    throw std::runtime_error(std::string("invalid type: ") + v.type_name() + ", expected " + record_name);
  return v;
}

// Fatal for the task that needs the table; the built-in tables always read.
[[noreturn]] void table_fault(const std::string& what, const std::exception& e) {
  throw std::runtime_error(what + ": " + e.what());
}

const RE2& known_pattern() {
  // Built by the first caller while any other waits; read without a lock
  // afterwards. RE2 matches in time linear in the text and allows matching
  // one compiled pattern from several threads.
  static const std::unique_ptr<const RE2> compiled = [] {
    known::Known table;
    try {
      table = known::read(known::table_text());
    } catch (const std::exception& e) {
      table_fault("known-app-schemes.json is valid", e);
    }
    auto re = std::make_unique<const RE2>(known::expand(table), RE2::Quiet);
    if (!re->ok()) throw std::runtime_error("the known-link pattern is valid: " + re->error());
    return re;
  }();
  return *compiled;
}

std::atomic<bool> refused_built{false};

const refused::Refused& refused_table() {
  static const refused::Refused table = [] {
    try {
      auto t = refused::read(refused::table_text());
      refused_built.store(true);
      return t;
    } catch (const std::exception& e) {
      table_fault("other-app-refused.json is valid", e);
    }
  }();
  return table;
}

bool is_control(gunichar c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An escape of a control character, the space, the double quote or DEL.
bool unsafe_escape(char a, char b) {
  a = g_ascii_tolower(a);
  b = g_ascii_tolower(b);
  return ((a == '0' || a == '1') && is_hex_lower(b)) || (a == '2' && (b == '0' || b == '2')) || (a == '7' && b == 'f');
}

fw::Outcome hand_to_desktop(const std::string& url) {
  // The link exactly as received: not trimmed, normalised or re-encoded.
  if (auto err = fw::open_url(url)) return fw::Outcome::fail(*err);
  return fw::Outcome::ok();
}

}  // namespace

namespace known {
Known read(std::string_view text) {
  fw::Json v = read_record(text, "struct Known");
  Known k;
  k.pattern = text_field(v, "pattern", "struct Known");
  k.schemes = texts_field(v, "schemes", "struct Known");
  return k;
}

std::string expand(const Known& table) {
  std::string joined;
  for (std::size_t i = 0; i < table.schemes.size(); ++i) {
    if (i) joined += '|';
    joined += table.schemes[i];
  }
  std::string out;
  const std::string_view mark = "{schemes}";
  std::string_view rest = table.pattern;
  for (auto at = rest.find(mark); at != std::string_view::npos; at = rest.find(mark)) {
    out += rest.substr(0, at);
    out += joined;
    rest.remove_prefix(at + mark.size());
  }
  out += rest;
  return out;
}
}  // namespace known

namespace refused {
Refused read(std::string_view text) {
  fw::Json v = read_record(text, "struct Refused");
  Refused r;
  r.schemes = texts_field(v, "schemes", "struct Refused");
  r.prefixes = texts_field(v, "prefixes", "struct Refused");
  return r;
}

bool built() { return refused_built.load(); }
}  // namespace refused

bool is_known_link(std::string_view link) {
  const RE2& re = known_pattern();
  // The pattern carries its own anchors; RE2's '$' is the end of the text
  // only, never the place before a final line feed.
  return RE2::PartialMatch(re2::StringPiece(link.data(), link.size()), re);
}

std::optional<std::string> other_app_scheme(std::string_view link) {
  // 1. Length in bytes, before any other work.
  if (link.size() > 2048) return std::nullopt;
  // 2. and 3. Backslash, white space, controls and the double quote.
  const char* p = link.data();
  const char* end = p + link.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
    if (c == '\\' || c == '"' || fw::is_white_space(c) || is_control(c)) return std::nullopt;
    p = g_utf8_next_char(p);
  }
  // 4. Escapes of those characters, anywhere in the text.
  for (std::size_t i = 0; i + 2 < link.size(); ++i)
    if (link[i] == '%' && unsafe_escape(link[i + 1], link[i + 2])) return std::nullopt;
  // 5. Scheme and rest.
  auto colon = link.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(link.substr(0, colon));
  for (char& c : scheme) c = g_ascii_tolower(c);
  // 6. to 8. Shape.
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::nullopt;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  if (colon + 1 == link.size()) return std::nullopt;
  if (scheme.size() < 2) return std::nullopt;
  // 9. and 10. Schemes the shell never hands to another application.
  const auto& table = refused_table();
  for (const auto& s : table.schemes)
    if (scheme == s) return std::nullopt;
  for (const auto& prefix : table.prefixes)
    if (scheme.compare(0, prefix.size(), prefix) == 0) return std::nullopt;
  return scheme;
}

fw::Outcome open_link(const fw::AppHandle&, const std::string& url) {
  if (!is_known_link(url)) return fw::Outcome::fail(kNotKnown);
  return hand_to_desktop(url);
}

fw::Outcome open_other_app(const fw::AppHandle&, const std::string& url) {
  if (!other_app_scheme(url)) return fw::Outcome::fail(kNotOtherApp);
  return hand_to_desktop(url);
}

}  // namespace kestrune::links
