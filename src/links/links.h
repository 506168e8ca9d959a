// Which links the page may hand to the desktop's handlers.
//
// Known links (web, mail, telephone and a list of applications) open without
// asking; links of other applications open after the page has asked the
// user, unless their text looks unsafe or their scheme is one the shell
// never hands on. Both lists are JSON tables built into the program; the
// page holds copies and tests links before it asks, but every call is
// tested again here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/outcome.h"

namespace kestrune::links {

inline constexpr const char* kNotKnown = "This link does not open from the app.";
inline constexpr const char* kNotOtherApp = "This link does not open another app.";

// Whether the whole text is a known link.
bool is_known_link(std::string_view link);

// The link's scheme in lower case when it may be handed to another
// application; none otherwise.
std::optional<std::string> other_app_scheme(std::string_view link);

// Command `open_link`: a known link goes to the desktop's default handler.
fw::Outcome open_link(const fw::AppHandle& app, const std::string& url);
// Command `open_other_app`: a link that may go to another application goes
// to the desktop's default handler.
fw::Outcome open_other_app(const fw::AppHandle& app, const std::string& url);

namespace known {
struct Known {
  std::string pattern;
  std::vector<std::string> schemes;
};
// The built-in table's JSON text.
std::string_view table_text();
// Reads a table text; throws std::runtime_error naming the fault.
Known read(std::string_view text);
// The pattern with the schemes filled in.
std::string expand(const Known& table);
}  // namespace known

namespace refused {
struct Refused {
  std::vector<std::string> schemes;
  std::vector<std::string> prefixes;
};
std::string_view table_text();
Refused read(std::string_view text);
// Whether the built-in table has been read (it is read by the first link
// that passes the checks on its text and scheme shape).
bool built();
}  // namespace refused

}  // namespace kestrune::links
