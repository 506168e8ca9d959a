#include "auth_link/auth_link.h"

#include <gtest/gtest.h>

#include "framework/detail.h"
#include "tray/tray.h"

namespace {

namespace al = kestrune::auth_link;

// Mixed-case hexadecimal, 64 characters as the first assertion checks; the invite rows cut one
// off, add one, or put a non-hex 'g' first, and only exactly 64 hex characters pass.
const std::string kHex64 = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

TEST(AuthLinks, TranslateAcceptableLinksOnly) {
  ASSERT_EQ(kHex64.size(), 64u);
  // Each row pairs a link with what to_app_url should give, nullopt where the link is refused.
  // Scheme and host match in any case; user info and port are dropped; repeated and trailing
  // slashes collapse; dot segments resolve, even percent-encoded. Path letters are compared
  // exactly, and an escaped letter is not decoded. A known path with no acceptable key, such as
  // oauth/consent without a query, is still refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"APP.KESTRUNE://AUTH/?code=1", "app://localhost/?code=1"},
      {"app.kestrune://auth?code=x", "app://localhost/?code=x"},
      {"app.kestrune://auth//settings//?code=1", "app://localhost/settings?code=1"},
      {"app.kestrune://user:pw@auth:99/?code=1", "app://localhost/?code=1"},
      {"app.kestrune://auth/oauth/consent", std::nullopt},
      {"app.kestrune://auth/oauth/consent?code=1", "app://localhost/oauth/consent?code=1"},
      {"app.kestrune://auth/invite/" + kHex64 + "?code=c", "app://localhost/invite/" + kHex64 + "?code=c"},
      {"app.kestrune://auth/invite/" + kHex64 + "/?code=c", "app://localhost/invite/" + kHex64 + "?code=c"},
      {"app.kestrune://auth/invite/" + kHex64.substr(1) + "?code=c", std::nullopt},
      {"app.kestrune://auth/invite/" + kHex64 + "a?code=c", std::nullopt},
      {"app.kestrune://auth/invite/g" + kHex64.substr(1) + "?code=c", std::nullopt},
      {"app.kestrune://auth/Settings?code=1", std::nullopt},
      {"app.kestrune://auth/%73ettings?code=1", std::nullopt},
      {"app.kestrune://auth/x/../settings/.?code=1", "app://localhost/settings?code=1"},
      {"app.kestrune://auth/settings/%2E%2e?code=1", "app://localhost/?code=1"},
      {"app.kestrune://other/?code=1", std::nullopt},
      {"app.kestrune:auth/?code=1", std::nullopt},
      {"https://auth/?code=1", std::nullopt},
      {"not a url", std::nullopt},
      // Token pairs leave the query; empty pieces go with them.
      {"app.kestrune://auth/?access_token=a&code=b&&token_type=bearer&expires_in=3600", "app://localhost/?code=b"},
      {"app.kestrune://auth/?acc%65ss_token=a&code=b", "app://localhost/?code=b"},
      // Only error keys stay in the fragment, and they alone make a link count.
      {"app.kestrune://auth/#error=access_denied&error_code=403&error_description=Denied&state=s",
       "app://localhost/#error=access_denied&error_code=403&error_description=Denied"},
      {"app.kestrune://auth/#error=access_denied", std::nullopt},
      {"app.kestrune://auth/?error_description=x", "app://localhost/?error_description=x"},
      // A message counts on the settings page only; from the fragment it
      // does not reach the page.
      {"app.kestrune://auth/settings#message=Done", "app://localhost/settings"},
      {"app.kestrune://auth/settings#message", "app://localhost/settings"},
      {"app.kestrune://auth/settings?message=Done", "app://localhost/settings?message=Done"},
      {"app.kestrune://auth/oauth/consent?message=Done", std::nullopt},
      {"app.kestrune://auth/settings?google-calendar=connected", "app://localhost/settings?google-calendar=connected"},
      {"app.kestrune://auth/?google-calendar=connected", std::nullopt},
      // Names are decoded as form data and compared exactly.
      {"app.kestrune://auth/?Code=1", std::nullopt},
      {"app.kestrune://auth/?code%20=1", std::nullopt},
      {"app.kestrune://auth/?co%64e", "app://localhost/?co%64e"},
      {"app.kestrune://auth/?=x&code", "app://localhost/?=x&code"},
      // Read as a browser reads links: blanks around go, tabs and line
      // breaks inside go, a '%' that starts no escape stays, and what an
      // address may not hold comes out percent-encoded.
      {" app.kestrune://auth/?code=1\n", "app://localhost/?code=1"},
      {"app.kestrune://auth/?co\nde=1&state=a\tb", "app://localhost/?code=1&state=ab"},
      {"app.kestrune://auth/settings?code=1&error_description=100%", "app://localhost/settings?code=1&error_description=100%"},
      {"app.kestrune://auth/#error_code=1&error_description=no way", "app://localhost/#error_code=1&error_description=no%20way"},
      {"app.kestrune://auth/?code=caf\xC3\xA9\"", "app://localhost/?code=caf%C3%A9%22"},
      {"app.kestrune:/auth/?code=1", std::nullopt},
      {"app.kestrune:///auth/?code=1", std::nullopt},
  };
  // The link is streamed after a mismatch so the failing row is named in the output.
  for (const auto& [link, to] : rows) EXPECT_EQ(al::to_app_url(link), to) << link;
}

TEST(AuthLinks, TheLastAcceptableLinkWins) {
  const std::string a = "app.kestrune://auth/?code=a", b = "app.kestrune://auth/settings?code=b",
                    c = "app.kestrune://auth/oauth/consent";
  // target goes through every link and keeps the result of the last one that maps. Since c is
  // refused, {b, c} still gives b's address, and an empty list gives nothing.
  EXPECT_EQ(al::target({a, b}), "app://localhost/settings?code=b");
  EXPECT_EQ(al::target({b, c}), "app://localhost/settings?code=b");
  EXPECT_EQ(al::target({c}), std::nullopt);
  EXPECT_EQ(al::target({}), std::nullopt);
  EXPECT_EQ(al::app_origin(), "app://localhost/");
}

TEST(AuthLinks, PiecesAndTheirNames) {
  auto all = [](const std::string&) { return true; };
  std::string text = "a=1&&b=2&";
  // With a predicate that takes everything, the empty pieces from "&&" and the trailing "&" are
  // still dropped. The views point into text, which is why it is a named string that outlives the
  // result.
  EXPECT_EQ(al::keep_params(text, all), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_TRUE(al::keep_params(std::nullopt, all).empty());
  // decoded_key reads the name before the first '=', or the whole piece if there is none, and
  // decodes it as form data. '+' becomes a space, escapes that are broken or cut short stay as
  // written, an invalid UTF-8 byte gives the three bytes shown, and %00 gives a real NUL.
  EXPECT_EQ(al::decoded_key("acc%65ss_token=x"), "access_token");
  EXPECT_EQ(al::decoded_key("+code=1"), " code");
  EXPECT_EQ(al::decoded_key("=x"), "");
  EXPECT_EQ(al::decoded_key("a%zz%4"), "a%zz%4");
  EXPECT_EQ(al::decoded_key("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(al::decoded_key("co%00de=1"), std::string("co\0de", 5));
}

// Only a JSON array whose elements are all strings that read as URLs is accepted, and each string
// is returned exactly as given, blanks included. Anything else gives nullopt rather than a shorter
// list: a bare string, an object, a non-string element, one unreadable URL among good ones, broken
// JSON or an empty payload.
TEST(AuthLinks, NewUrlPayloadsOfTheWrongFormAreIgnored) {
  EXPECT_EQ(al::links_from_payload(R"(["app.kestrune://auth/?code=1"])"),
            std::vector<std::string>{"app.kestrune://auth/?code=1"});
  EXPECT_EQ(al::links_from_payload("[]"), std::vector<std::string>{});
  EXPECT_EQ(al::links_from_payload(R"([" app.kestrune://auth/?error_description=100%\n"])"),
            std::vector<std::string>{" app.kestrune://auth/?error_description=100%\n"});
  for (const char* payload : {R"("app.kestrune://auth/?code=1")", R"({"url": "app.kestrune://auth/?code=1"})",
                              R"([1])", R"(["app.kestrune://auth/?code=1", 2])",
                              R"(["app.kestrune://auth/?code=1", "not a url"])", "[", ""})
    EXPECT_EQ(al::links_from_payload(payload), std::nullopt) << payload;
}

TEST(AuthLinks, OpenWithoutAMainWindowDoesNothing) {
  // A default AppCore has no windows, so there is no main window to show the link in. The check is
  // that open creates none.
  auto core = std::make_shared<fw::detail::AppCore>();
  fw::AppHandle app(core);
  al::open(app, {"app.kestrune://auth/?code=1"});
  EXPECT_TRUE(app.window_labels().empty());
}

}  // namespace
