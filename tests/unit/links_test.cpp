#include "links/links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using kestrune::links::is_known_link;
using kestrune::links::other_app_scheme;

// The opener needs the desktop's handler folders, which GLib reads once per
// process: a fresh copy of this test binary opens one link with the
// environment the test gave it, reports the command's answer and ends
// before the test runner starts.
[[maybe_unused]] const bool opener_child = [] {
  const char* command = std::getenv("LINKS_TEST_COMMAND");
  const char* url = std::getenv("LINKS_TEST_URL");
  if (!command || !url) return false;
  fw::AppHandle app;
  auto out = std::string(command) == "open_link" ? kestrune::links::open_link(app, url)
                                                  : kestrune::links::open_other_app(app, url);
  std::printf("answer=%s\nrefused table read=%d\n", out.error ? out.error->c_str() : out.value->dump().c_str(),
              kestrune::links::refused::built() ? 1 : 0);
  std::fflush(stdout);
  _exit(0);
}();

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// The tables

TEST(LinkTables, ReadStrictlyAndHoldTheirEntries) {
  auto known = kestrune::links::known::read(kestrune::links::known::table_text());
  EXPECT_EQ(known.schemes.size(), 21u);
  EXPECT_EQ(std::count(known.pattern.begin(), known.pattern.end(), '{'), 1);
  // Entries join the pattern unescaped: anything but these characters could
  // change what the pattern means.
  for (const auto& s : known.schemes) EXPECT_TRUE(std::regex_match(s, std::regex("[a-z0-9-]+"))) << s;

  auto refused = kestrune::links::refused::read(kestrune::links::refused::table_text());
  EXPECT_EQ(refused.schemes.size(), 46u);
  EXPECT_EQ(refused.prefixes, (std::vector<std::string>{"ms-", "vnd.ms"}));
  for (const auto& s : refused.schemes) EXPECT_EQ(other_app_scheme(s + ":x"), std::nullopt) << s;
}

TEST(LinkTables, FaultsAreNamed) {
  struct Row {
    const char* text;
    const char* fault;
  };
  for (const Row& row : std::vector<Row>{
           {R"({"pattern": "a", "pattern": "b", "schemes": []})", "duplicate field `pattern`"},
           {R"({"pattern": "a"})", "missing field `schemes`, expected struct Known"},
           {R"({"pattern": 1, "schemes": []})", "expected a string"},
           {R"({"pattern": "a", "schemes": ["x", 2]})", "expected a string"},
           {R"([])", "expected struct Known"},
       }) {
    SCOPED_TRACE(row.text);
    try {
      kestrune::links::known::read(row.text);
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(row.fault), std::string::npos) << e.what();
    }
  }
  // Other keys, such as the note for editors, are skipped.
  auto k = kestrune::links::known::read(R"({"about": 1, "pattern": "^({schemes})$", "schemes": ["a", "b"]})");
  EXPECT_EQ(kestrune::links::known::expand(k), "^(a|b)$");
  EXPECT_THROW(kestrune::links::refused::read(R"({"schemes": []})"), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Known links

TEST(KnownLinks, FollowThePattern) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://x/a?b=c", true}, {"http://9x/", true}, {"https://_x", true}, {"HTTPS://x", false},
      {"https://", false}, {"https://-x", false}, {"https://[::1]/", false}, {"https://a b", false},
      {"https://a\"b", false}, {"https://a\\b", false}, {"https://a\x7f", false},
      {"tel:+123", true}, {"tel:", false}, {"tel:-1", false}, {"mailto:-x", false}, {"mailto:a@b", true},
      {"Mailto:x", false}, {"webcal://x/y.ics", true}, {"spotify:track:1", true}, {"facetime-audio:123", true},
      {"Webcal://x", false}, {"sms:", false}, {"about:blank", false}, {"ftp://x", false},
      // No multi-line anchors: a final line feed ends no known link.
      {"https://x\n", false}, {"https://x\ny", false}, {"\nhttps://x", false},
      // Every code point from U+0080 up is allowed, one code point at a time.
      {"webcal://a\u00a0b", true}, {"https://x/\u0085\u2028\U0001F600", true},
      // The scheme list is one alternative, not a prefix match.
      {"webcalx://x", false}, {"xwebcal://x", false},
  };
  for (const auto& [link, known] : rows) EXPECT_EQ(is_known_link(link), known) << link;
}

TEST(KnownLinks, AnyLengthStaysKnownWithoutACrash) {
  std::string big = "https://x/" + std::string(1 << 20, 'a');
  EXPECT_TRUE(is_known_link(big));
  EXPECT_FALSE(is_known_link(big + "\n"));
  // A text that makes a backtracking engine work hard is answered at once.
  EXPECT_FALSE(is_known_link("webcal:" + std::string(1 << 20, ':') + " "));
}

// ---------------------------------------------------------------------------
// Links of other applications

TEST(OtherAppLinks, GiveTheSchemeOnlyWhenEveryCheckPasses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"someapp://open?x=1", "someapp"}, {"SomeApp://x", "someapp"}, {"x-y.z+w:a", "x-y.z+w"},
      {"webcal://x", "webcal"},
      // The refused table, whole or by prefix, after lower-casing.
      {"HTTP://x", {}}, {"mailto:x", {}}, {"tel:1", {}}, {"file:///x", {}}, {"javascript:x", {}},
      {"ipc:x", {}}, {"asset:x", {}}, {"app.kestrune://auth", {}}, {"search-ms:query=x", {}},
      {"x-man-page://ls", {}}, {"app://localhost/", {}}, {"MS-Settings:display", {}}, {"vnd.ms-excel:x", {}},
      {"vnd.msx:x", {}},
      // Shape.
      {"C:/x", {}}, {"ab:", {}}, {":x", {}}, {"1app://x", {}}, {"my_app://x", {}}, {"//x:y", {}},
      {"noscheme", {}}, {"\u00e9x:y", {}},
      // Characters.
      {"a\\b:x", {}}, {"ab:x\\", {}}, {"ab:x y", {}}, {"ab:x\ty", {}}, {"ab:x\u00a0", {}}, {"ab:x\u0085", {}},
      {"ab:x\u2028", {}}, {"ab:x\u3000", {}}, {"ab:x\u0080", {}}, {"ab:x\u009f", {}}, {"ab:\"x", {}},
      {"ab:x\n", {}}, {"ab:x\u200b\ufeff", "ab"},
      // Escapes, in either letter case and inside the scheme too.
      {"abc:%0a", {}}, {"abc:%0A", {}}, {"abc:%1f", {}}, {"abc:%20", {}}, {"abc:%22", {}}, {"abc:%7f", {}},
      {"abc:%7F", {}}, {"a%20b:x", {}}, {"abc:%2F", "abc"}, {"abc:%5C", "abc"}, {"abc:%80", "abc"},
      {"abc:x%2", "abc"},
  };
  for (const auto& [link, scheme] : rows) EXPECT_EQ(other_app_scheme(link), scheme) << link;
}

TEST(OtherAppLinks, CountLengthInBytes) {
  std::string head = "someapp:";
  EXPECT_EQ(other_app_scheme(head + std::string(2048 - head.size(), 'x')), "someapp");
  EXPECT_EQ(other_app_scheme(head + std::string(2049 - head.size(), 'x')), std::nullopt);
  // Two-byte characters: 1,020 of them after the 8-byte head make 2,048 bytes.
  EXPECT_EQ(other_app_scheme(head + repeat("\u00e9", 1020)), "someapp");
  EXPECT_EQ(other_app_scheme(head + repeat("\u00e9", 1020) + "x"), std::nullopt);
}

// ---------------------------------------------------------------------------
// The commands and the real opener

struct Desktop {
  testsupport::TempDir home;
  std::string data = home.path() + "/data";
  std::string log = home.path() + "/opened";

  // The desktop's default handler for `type`, whose script appends its
  // argument count and its arguments to the log.
  void handler(const std::string& id, const std::string& type) {
    fs::create_directories(data + "/applications");
    fs::create_directories(home.path() + "/config");
    std::string defaults = home.path() + "/config/mimeapps.list";
    std::string list = fs::exists(defaults) ? testsupport::read_file(defaults) : "[Default Applications]\n";
    testsupport::write_file(defaults, list + type + "=" + id + ".desktop\n");
    std::string script = home.path() + "/" + id + ".sh";
    testsupport::write_file(script, "#!/bin/sh\n{ printf '%s|' \"" + id +
                                        "\" \"$#\"; for a in \"$@\"; do printf '%s|' \"$a\"; done; echo; } >> \"" +
                                        log + "\"\n");
    chmod(script.c_str(), 0755);
    testsupport::write_file(data + "/applications/" + id + ".desktop",
                            "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + script +
                                " %u\nMimeType=" + type + ";\nNoDisplay=true\n");
  }

  std::string run(const std::string& command, const std::string& url) {
    testsupport::Process child({fs::read_symlink("/proc/self/exe").string()},
                               {{"LINKS_TEST_COMMAND", command},
                                {"LINKS_TEST_URL", url},
                                {"XDG_DATA_HOME", data},
                                {"XDG_CONFIG_HOME", home.path() + "/config"},
                                {"XDG_DATA_DIRS", home.path() + "/none"},
                                {"XDG_CONFIG_DIRS", home.path() + "/none"}});
    auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.exited && status.code == 0) << child.stderr_text();
    std::string out = child.stdout_text();
    refused_read = out.find("refused table read=1") != std::string::npos;
    return out.substr(0, out.find('\n') + 1);
  }
  bool refused_read = false;

  std::string opened() { return fs::exists(log) ? testsupport::read_file(log) : ""; }
};

TEST(LinkCommands, HandAllowedLinksToTheDesktopAsOneArgument) {
  Desktop desk;
  desk.handler("browser", "x-scheme-handler/https");
  desk.handler("someapp", "x-scheme-handler/someapp");

  // Refused links answer their texts and start nothing.
  EXPECT_EQ(desk.run("open_link", "https://a b"), "answer=This link does not open from the app.\n");
  EXPECT_EQ(desk.run("open_other_app", "https://x"), "answer=This link does not open another app.\n");
  EXPECT_EQ(desk.run("open_other_app", "someapp:x y"), "answer=This link does not open another app.\n");
  // A text refused before the table check leaves the table unread.
  EXPECT_FALSE(desk.refused_read);
  EXPECT_EQ(desk.run("open_other_app", "file:///x"), "answer=This link does not open another app.\n");
  EXPECT_TRUE(desk.refused_read);

  // Allowed ones arrive exactly as sent, as one argument, even where a
  // shell would split or expand.
  const std::string web = "https://x/a?b=c&d='$(id)'`id`;e|f%20";
  EXPECT_EQ(desk.run("open_link", web), "answer=null\n");
  ASSERT_TRUE(testsupport::eventually([&] { return !desk.opened().empty(); }, std::chrono::seconds(10)));
  const std::string app = "SomeApp://open?x=$HOME&y=*";
  EXPECT_EQ(desk.run("open_other_app", app), "answer=null\n");
  std::string expected = "browser|1|" + web + "|\nsomeapp|1|" + app + "|\n";
  ASSERT_TRUE(testsupport::eventually([&] { return desk.opened() == expected; }, std::chrono::seconds(10)))
      << desk.opened();
}

TEST(LinkCommands, AnOpenerFailureIsTheAnswer) {
  Desktop desk;  // nothing handles the scheme
  std::string out = desk.run("open_other_app", "nohandler://x");
  EXPECT_EQ(out.rfind("answer=", 0), 0u);
  EXPECT_NE(out, "answer=null\n");
  EXPECT_NE(out, "answer=This link does not open another app.\n");
}

}  // namespace
