/*
 * Checks fw::url::parse against a table where each input either maps to the exact href it must
 * serialize to or must fail to parse. The table contrasts the web schemes http and https with
 * other schemes, such as the app's own deep-link scheme. The later tests read single fields of
 * parsed results: origin, host, path, query, fragment and the opaque-path flag. The last test
 * covers the percent-encode sets one by one.
 */
#include <gtest/gtest.h>

#include "framework/url.h"

namespace {

struct Case {
  const char* input;
  // A null href marks an input the parser must refuse.
  const char* href;  // nullptr: does not parse
};

TEST(Url, ParsesAsBrowsersDo) {
  const Case cases[] = {
      {"https://Example.COM/a/b?x=1#f", "https://example.com/a/b?x=1#f"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"  https://example.com/x \n", "https://example.com/x"},
      {"https://exa\tmple.com/x", "https://example.com/x"},
      // Non-ASCII and characters a path may not hold are percent-encoded;
      // '%' stays as it is, also when it starts no escape.
      {"https://h/é ü", "https://h/%C3%A9%20%C3%BC"},
      {"https://h/a%2Fb%zz%", "https://h/a%2Fb%zz%"},
      {"https://h/a\"<>`{}b", "https://h/a%22%3C%3E%60%7B%7Db"},
      {"https://h/p?q=a b'\"<>é", "https://h/p?q=a%20b%27%22%3C%3E%C3%A9"},
      {"https://h/p#a b`", "https://h/p#a%20b%60"},
      // Dot segments, also percent-encoded ones, and backslashes.
      {"https://h/a/b/../c", "https://h/a/c"},
      {"https://h/a/./b/.", "https://h/a/b/"},
      {"https://h/a/b/%2e%2E/c", "https://h/a/c"},
      {"https://h/a/b/.%2e", "https://h/a/"},
      {"https://h/a/%2e/b", "https://h/a/b"},
      {"https://h/../../x", "https://h/x"},
      {"https://h/a\\b\\..\\c", "https://h/a/c"},
      {"https:\\\\h\\x", "https://h/x"},
      {"https:h/x", "https://h/x"},
      {"https://h/a..b/...", "https://h/a..b/..."},
      // Hosts.
      {"https://127.0.0.1:9/x", "https://127.0.0.1:9/x"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://user:p@ss@h/", "https://user:p%40ss@h/"},
      {"https://%41.com/", "https://a.com/"},
      {"https://h:/", "https://h/"},
      {"https://", nullptr},
      {"https://h:99999/", nullptr},
      {"https://h:8x/", nullptr},
      {"https://a b/", nullptr},
      {"https://256.0.0.1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://é.com/", nullptr},
      {"https://[::1/", nullptr},
      {"/relative", nullptr},
      {"file:///etc/hosts", nullptr},
      // Other schemes: the host keeps its case and may be empty, '\\' is no
      // separator, there is no default port, and without "//" there is no
      // host at all.
      {"lessonmedia://localhost/x", "lessonmedia://localhost/x"},
      {"APP.KESTRUNE://AUTH/settings", "app.kestrune://AUTH/settings"},
      {"app.kestrune://auth", "app.kestrune://auth"},
      {"app.kestrune://auth?code=1#f", "app.kestrune://auth?code=1#f"},
      {" app.kestrune://au\tth/?co\nde=1 \n", "app.kestrune://auth/?code=1"},
      {"app.kestrune://auth/x/../y/%2e", "app.kestrune://auth/y/"},
      {"app.kestrune://auth/a\\b", "app.kestrune://auth/a\\b"},
      {"app.kestrune://auth/?q=it's 100% \xC3\xA9#a b", "app.kestrune://auth/?q=it's%20100%%20%C3%A9#a%20b"},
      {"app.kestrune://u:p@h:80/", "app.kestrune://u:p@h:80/"},
      {"app.kestrune://a%zz\xC3\xA9/", "app.kestrune://a%zz%C3%A9/"},
      {"app.kestrune:///settings", "app.kestrune:///settings"},
      {"app.kestrune:/settings", "app.kestrune:/settings"},
      {"app.kestrune:/.//x", "app.kestrune:/.//x"},
      {"app.kestrune:auth/x?q#f", "app.kestrune:auth/x?q#f"},
      {"mailto:a b@c.example", "mailto:a b@c.example"},
      {"app.kestrune://a b/", nullptr},
      {"app.kestrune://a^b/", nullptr},
      {"app.kestrune://:99/", nullptr},
      {"app.kestrune://u@/x", nullptr},
      {"1app:x", nullptr},
  };
  // Each case is checked independently, so one test run reports every mismatch in the table.
  for (const auto& c : cases) {
    auto u = fw::url::parse(c.input);
    // Refused inputs need only an empty result; there is no href to compare.
    if (!c.href) {
      EXPECT_FALSE(u.has_value()) << c.input;
      continue;
    }
    // ASSERT ends the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

TEST(Url, OriginAndParts) {
  auto u = fw::url::parse("https://Media.Example:8443/storage/v1/x?token=t");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), "https://media.example:8443");
  EXPECT_EQ(u->path, "/storage/v1/x");
  EXPECT_EQ(u->query, "token=t");
  EXPECT_FALSE(u->fragment.has_value());

  auto link = fw::url::parse("app.kestrune://Auth//settings?x#y");
  ASSERT_TRUE(link);
  // Only the web schemes have a serialized origin; other schemes give "null" even with a host.
  EXPECT_EQ(link->origin(), "null");
  EXPECT_TRUE(link->has_host);
  EXPECT_EQ(link->host, "Auth");
  // The host keeps its case and the empty segment after it survives, so "//settings" stays the
  // path instead of being read as a second authority.
  EXPECT_EQ(link->path, "//settings");
  // Without "//" after the scheme there is no host, and everything up to '?' or '#' becomes the
  // opaque path.
  auto opaque = fw::url::parse("app.kestrune:auth");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host);
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->path, "auth");
}

TEST(Url, PercentEncodeSets) {
  using fw::url::EncodeSet;
  // The Path set encodes space and '?' but leaves '/' and an unescaped '%' alone.
  EXPECT_EQ(fw::url::percent_encode("a b/c?d%", EncodeSet::Path), "a%20b/c%3Fd%");
  // The Component set also encodes '+' and '/', while '.' stays.
  EXPECT_EQ(fw::url::percent_encode("1.0+x/y", EncodeSet::Component), "1.0%2Bx%2Fy");
  // The apostrophe is encoded only for web-scheme queries, as the table's https and app.kestrune
  // query rows show.
  EXPECT_EQ(fw::url::percent_encode("it's", EncodeSet::SpecialQuery), "it%27s");
  EXPECT_EQ(fw::url::percent_encode("it's", EncodeSet::Query), "it's");
}

}  // namespace
