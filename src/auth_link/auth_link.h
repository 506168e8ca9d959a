// Sign-in and invitation deep links turned into addresses of the app.
//
// A sign-in detour ends in a link "app.kestrune://auth/<path>?<query>#<fragment>".
// Only a few paths are accepted, only links that carry a sign-in result
// count, token pairs never reach the page's address and only error keys
// survive from the fragment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace kestrune::auth_link {

// The app's own origin, "app://localhost/".
std::string app_origin();

// The translation of one link: an address under the app origin with the
// accepted path, the query without token pairs and the fragment with its
// error keys only. None when the link is not acceptable (or no URL).
std::optional<std::string> to_app_url(const std::string& link);

// The translation of the acceptable link nearest the end of `urls`.
std::optional<std::string> target(const std::vector<std::string>& urls);

// The non-empty '&'-separated pieces of `text` whose decoded name passes
// `keep`, as views into `text`, in their order there.
std::vector<std::string_view> keep_params(std::optional<std::string_view> text,
                                          const std::function<bool(const std::string&)>& keep);

// The name of one piece (the text before its first '='), decoded the way
// form data is: '+' is a space, "%XX" a byte, invalid UTF-8 becomes U+FFFD.
std::string decoded_key(std::string_view piece);

// The links of a "deep-link://new-url" payload: a JSON array of URL texts.
// None when the payload is anything else, or any element is not a string
// holding a valid absolute URL.
std::optional<std::vector<std::string>> links_from_payload(const std::string& payload);

// Navigates the main window to the translation of `urls` and shows it.
// Does nothing without a main window, without an acceptable link, or once
// the quit sequence has started (the page may be saving its work).
void open(const fw::AppHandle& app, const std::vector<std::string>& urls);

}  // namespace kestrune::auth_link
