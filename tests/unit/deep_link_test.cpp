#include "framework/deep_link.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/detail.h"
#include "framework/opener.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Process;
using testsupport::TempDir;

// GLib reads the XDG folders once per process, so registration runs in a
// fresh copy of this test binary with its own environment; it reports on
// standard output and ends before the test runner starts.
[[maybe_unused]] const bool registration_child = [] {
  // Only Registration::run sets this variable, so in the normal test run this returns false and
  // the test runner goes on as usual.
  const char* scheme = std::getenv("FW_DEEP_LINK_REGISTER");
  if (!scheme) return false;
  // No emitter is passed, since the child only checks registration, the default lookup and
  // opening.
  fw::DeepLink links({"app.kestrune"}, "app.kestrune", "Kestrune", nullptr);
  auto err = links.register_scheme(scheme);
  // An empty optional means success and is printed as "ok", the text the parent searches for.
  std::printf("register=%s\n", err ? err->c_str() : "ok");
  // The lookup hands back a new reference, which is why it is released after printing the id.
  if (GAppInfo* def = g_app_info_get_default_for_uri_scheme(scheme)) {
    std::printf("default=%s\n", g_app_info_get_id(def));
    g_object_unref(def);
  }
  if (const char* url = std::getenv("FW_DEEP_LINK_OPEN")) {
    auto open_err = fw::open_url(url);
    std::printf("open=%s\n", open_err ? open_err->c_str() : "ok");
  }
  std::fflush(stdout);
  // _exit skips gtest's main and static destructors. It does not flush stdio, so the fflush above
  // is needed or the parent would read no output.
  _exit(0);
}();

// This path is used both to relaunch the binary and as the expected Exec program when no AppImage
// is given.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

struct Recorder {
  std::vector<std::pair<std::string, std::string>> events;
  // The lambda captures this, so the Recorder must outlive every DeepLink that holds its emitter.
  fw::DeepLink::Emitter emitter() {
    return [this](const std::string& e, const std::string& p) { events.emplace_back(e, p); };
  }
};

// ---------------------------------------------------------------------------
// The one-argument rule

TEST(DeepLinkArguments, OnlyOneLinkOfOurSchemeCounts) {
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    std::optional<std::string> link;  // what becomes the current link
  };
  // A row whose link is nullopt expects no current link and no event at all.
  const std::vector<Row> rows = {
      {"empty command line", {}, std::nullopt},
      {"no argument", {"/usr/bin/kestrune"}, std::nullopt},
      {"two arguments", {"/usr/bin/kestrune", "app.kestrune://auth/?code=1", "x"}, std::nullopt},
      {"two links", {"/usr/bin/kestrune", "app.kestrune://auth/?code=1", "app.kestrune://auth/?code=2"},
       std::nullopt},
      {"an option", {"/usr/bin/kestrune", "--hidden"}, std::nullopt},
      {"a file path", {"/usr/bin/kestrune", "/home/u/notes.txt"}, std::nullopt},
      {"not a URL", {"/usr/bin/kestrune", "app kestrune auth"}, std::nullopt},
      {"another scheme", {"/usr/bin/kestrune", "https://example.com/auth?code=1"}, std::nullopt},
      {"our scheme as a prefix", {"/usr/bin/kestrune", "app.kestrunex://auth/?code=1"}, std::nullopt},
      {"a good link", {"/usr/bin/kestrune", "app.kestrune://auth/?code=1"}, "app.kestrune://auth/?code=1"},
      // The URL parser lower-cases the scheme, so an upper-case scheme is
      // ours; the link is passed on with that normalised scheme.
      {"upper-case scheme",
       {"/usr/bin/kestrune", "APP.KESTRUNE://auth/invite/AbC?code=1"},
       "app.kestrune://auth/invite/AbC?code=1"},
      // Everything after the scheme stays as given: escapes are not decoded
      // ("%73ettings" must not turn into "settings").
      {"escapes kept",
       {"/usr/bin/kestrune", "app.kestrune://AUTH/%73ettings?a=%26b#message=Done"},
       "app.kestrune://AUTH/%73ettings?a=%26b#message=Done"},
      {"no authority", {"/usr/bin/kestrune", "app.kestrune:auth"}, "app.kestrune:auth"},
      // Read as a browser reads a link: what an address may not hold is
      // percent-encoded, bytes that are not UTF-8 as U+FFFD.
      {"bytes that are not UTF-8",
       {"/usr/bin/kestrune", "app.kestrune://auth/?code=caf\xe9"},
       "app.kestrune://auth/?code=caf%EF%BF%BD"},
      {"blanks around, a line break and a tab inside",
       {"/usr/bin/kestrune", " app.kestrune://auth/?co\nde=1&s=a\tb "},
       "app.kestrune://auth/?code=1&s=ab"},
      {"a '%' that starts no escape",
       {"/usr/bin/kestrune", "app.kestrune://auth/?error_description=100%"},
       "app.kestrune://auth/?error_description=100%"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a fresh Recorder and DeepLink, so no link or event carries over between rows.
    Recorder rec;
    fw::DeepLink links({"app.kestrune"}, "app.kestrune", "Kestrune", rec.emitter());
    links.handle_cli_arguments(row.argv);
    if (!row.link) {
      EXPECT_FALSE(links.get_current().has_value());
      EXPECT_TRUE(rec.events.empty());
      continue;
    }
    EXPECT_EQ(links.get_current(), std::vector<std::string>{*row.link});
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].first, "deep-link://new-url");
    EXPECT_EQ(fw::Json::parse(rec.events[0].second), fw::Json::array({*row.link}));
  }
}

TEST(DeepLinkArguments, LaterCommandLinesReplaceOrKeepTheLink) {
  Recorder rec;
  fw::DeepLink links({"other", "app.kestrune"}, "app.kestrune", "Kestrune", rec.emitter());
  links.handle_cli_arguments({"k", "app.kestrune://auth/?code=1"});
  links.handle_cli_arguments({"k"});
  links.handle_cli_arguments({"k", "https://example.com/"});
  EXPECT_EQ(links.get_current(), std::vector<std::string>{"app.kestrune://auth/?code=1"});
  links.handle_cli_arguments({"k", "other://x"});
  EXPECT_EQ(links.get_current(), std::vector<std::string>{"other://x"});
  EXPECT_EQ(rec.events.size(), 2u);
}

// The listener throws on every event, yet handle_cli_arguments must neither throw nor drop the
// link it has just stored.
TEST(DeepLinkArguments, AFailingListenerLeavesTheLinkSet) {
  fw::DeepLink links({"app.kestrune"}, "app.kestrune", "Kestrune",
                     [](const std::string&, const std::string&) { throw std::runtime_error("listener"); });
  links.handle_cli_arguments({"k", "app.kestrune://auth/?code=1"});
  EXPECT_EQ(links.get_current(), std::vector<std::string>{"app.kestrune://auth/?code=1"});
}

// ---------------------------------------------------------------------------
// The component

fw::AppHandle test_app() {
  // Only an identifier and a product name are set, which is all the plugin's initialize needs
  // here.
  auto core = std::make_shared<fw::detail::AppCore>();
  core->ctx.config.identifier = "org.example.links";
  core->ctx.config.product_name = "Links";
  return fw::AppHandle(core);
}

TEST(DeepLinkPlugin, TakesTheLaunchLinkAndRaisesLaterOnesToListeners) {
  auto app = test_app();
  // The launch argument has an upper-case scheme; the current link is expected with the scheme
  // lower-cased.
  fw::DeepLinkPlugin plugin(std::vector<std::string>{"/opt/x/links", "APP.KESTRUNE://auth/?code=1"});
  auto settings = fw::Json::parse(R"({"desktop": {"schemes": ["app.kestrune"]}})");
  ASSERT_EQ(plugin.initialize(app, settings), std::nullopt);

  // initialize leaves the DeepLink in the app's state and routes its events to app listeners,
  // which is why app.listen sees the later link.
  auto& links = app.state<fw::DeepLink>();
  EXPECT_EQ(links.schemes(), std::vector<std::string>{"app.kestrune"});
  EXPECT_EQ(links.get_current(), std::vector<std::string>{"app.kestrune://auth/?code=1"});

  std::vector<std::string> payloads;
  app.listen("deep-link://new-url", [&](const std::string& p) { payloads.push_back(p); });
  links.handle_cli_arguments({"/opt/x/links", "app.kestrune://auth/settings?message=Done"});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], R"(["app.kestrune://auth/settings?message=Done"])");
}

TEST(DeepLinkPlugin, SettingsOfTheWrongShapeFailTheBuild) {
  // Each text breaks one level of the expected shape: a top-level array, desktop not an object,
  // schemes not an array, and an element that is not a string.
  for (const char* text : {R"([])", R"({"desktop": ["app.kestrune"]})", R"({"desktop": {"schemes": "app.kestrune"}})",
                           R"({"desktop": {"schemes": [1]}})"}) {
    SCOPED_TRACE(text);
    auto app = test_app();
    fw::DeepLinkPlugin plugin(std::vector<std::string>{"k"});
    EXPECT_TRUE(plugin.initialize(app, fw::Json::parse(text)).has_value());
  }
  // No settings: no schemes, so no launch link.
  auto app = test_app();
  fw::DeepLinkPlugin plugin(std::vector<std::string>{"k", "app.kestrune://auth/?code=1"});
  // A null Json counts as no settings and is accepted.
  ASSERT_EQ(plugin.initialize(app, fw::Json()), std::nullopt);
  EXPECT_FALSE(app.state<fw::DeepLink>().get_current().has_value());
}

// ---------------------------------------------------------------------------
// Registration with the desktop (in a child process, see above)

struct Registration {
  // All XDG folders lie inside this temporary folder, so the default lookup sees only what
  // registration writes there.
  TempDir home;
  std::string data = home.path() + "/data";
  std::string config = home.path() + "/config";
  std::string entry = data + "/applications/app.kestrune-handler.desktop";

  std::string run(const std::string& appimage, const std::string& scheme, const std::string& open_url = {},
                  const std::string& args_out = {}) {
    // ARGS_OUT reaches the handler script through the environment the launcher passes down. An
    // empty APPIMAGE makes the executable the handler, as a later test checks.
    std::map<std::string, std::optional<std::string>> env{
        {"FW_DEEP_LINK_REGISTER", scheme}, {"APPIMAGE", appimage},          {"XDG_DATA_HOME", data},
        {"XDG_CONFIG_HOME", config},       {"XDG_DATA_DIRS", home.path()}, {"XDG_CONFIG_DIRS", home.path()},
        {"ARGS_OUT", args_out}};
    // The child opens any URL it is given, so the key is added only when a URL is passed.
    if (!open_url.empty()) env["FW_DEEP_LINK_OPEN"] = open_url;
    Process child({self_exe()}, env);
    // A crash or a hang past 30 s fails the test and shows the child's stderr.
    auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.exited && status.code == 0) << child.stderr_text();
    return child.stdout_text();
  }
};

// A handler program at a path full of what a shell or the launcher would
// split on: it records how many arguments it got and what they were.
std::string hostile_handler(const std::string& base) {
  // The folder name holds a space, quotes, $HOME, backticks, a backslash, ';', '&' and a newline.
  std::string dir = base + "/dir with space/it's \"q\" $HOME `id` \\ ;b&c\nnext";
  fs::create_directories(dir);
  std::string path = dir + "/handler";
  // The script writes the argument count, $0 and each argument, one per line, to a .tmp file and
  // then renames it, so the polling test never reads a half-written file.
  testsupport::write_file(path,
                          "#!/bin/sh\n"
                          "{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                          "done; } > \"$ARGS_OUT.tmp\" && mv \"$ARGS_OUT.tmp\" \"$ARGS_OUT\"\n");
  // The mode bits let the desktop launcher run the script.
  chmod(path.c_str(), 0755);
  return path;
}

TEST(DeepLinkRegistration, MakesTheProgramTheHandlerAndKeepsItsPathOneArgument) {
  Registration reg;
  std::string handler = hostile_handler(reg.home.path());
  std::string args_out = reg.home.path() + "/args";
  // The quotes, $(id) and %u must reach the handler verbatim, neither expanded nor substituted.
  const std::string url = "app.kestrune://auth/?code=1&x=\"$(id)\" %u";

  // The handler is passed as APPIMAGE, so its path is what registration writes into the entry.
  std::string out = reg.run(handler, "app.kestrune", url, args_out);
  EXPECT_NE(out.find("register=ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("default=app.kestrune-handler.desktop\n"), std::string::npos) << out;
  EXPECT_NE(out.find("open=ok\n"), std::string::npos) << out;

  // The entry as another desktop component reads it.
  GKeyFile* kf = g_key_file_new();
  // Reading through GKeyFile checks that the stored values unescape to exactly the expected text.
  ASSERT_TRUE(g_key_file_load_from_file(kf, reg.entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* mime = g_key_file_get_string(kf, "Desktop Entry", "MimeType", nullptr);
  gchar* name = g_key_file_get_string(kf, "Desktop Entry", "Name", nullptr);
  EXPECT_STREQ(mime, "x-scheme-handler/app.kestrune;");
  EXPECT_STREQ(name, "Kestrune");
  g_free(mime);
  g_free(name);
  g_key_file_free(kf);
  // The default association goes into mimeapps.list under XDG_CONFIG_HOME.
  std::string defaults = testsupport::read_file(reg.config + "/mimeapps.list");
  EXPECT_NE(defaults.find("x-scheme-handler/app.kestrune=app.kestrune-handler.desktop"), std::string::npos);

  // The desktop started the handler with the link as its one argument.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(args_out); }, std::chrono::seconds(10)));
  // "1" first proves the path and the link arrived as a single argument each, with no extra
  // splitting.
  EXPECT_EQ(testsupport::read_file(args_out), "1\n" + handler + "\n" + url + "\n");
}

TEST(DeepLinkRegistration, RefusesWhatCannotBeWrittenSafely) {
  {
    SCOPED_TRACE("a program path holding '%'");
    Registration reg;
    // A '%' in the program path would be read as a field code in Exec, so registration must refuse
    // it and write neither an entry nor a default.
    std::string dir = reg.home.path() + "/50%u";
    fs::create_directories(dir);
    std::string out = reg.run(dir + "/handler", "app.kestrune");
    EXPECT_NE(out.find("register=the program's path cannot be used"), std::string::npos) << out;
    EXPECT_EQ(out.find("default="), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(reg.entry));
  }
  {
    SCOPED_TRACE("a scheme that would add another MIME type");
    Registration reg;
    // ';' separates MimeType values, so this scheme would register a second type.
    std::string out = reg.run("/opt/app/app.AppImage", "app.kestrune;text/html");
    EXPECT_NE(out.find("register=not a URL scheme"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(reg.entry));
  }
}

TEST(DeepLinkRegistration, WithoutAnAppImageTheExecutableIsTheHandler) {
  Registration reg;
  std::string out = reg.run("", "app.kestrune");
  EXPECT_NE(out.find("register=ok\n"), std::string::npos) << out;
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, reg.entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  // The path is quoted and followed by %u, the link's single argument.
  EXPECT_EQ(std::string(exec), "\"" + self_exe() + "\" %u");
  g_free(exec);
  g_key_file_free(kf);
}

TEST(Opener, ALinkWithoutHandlerGivesTheError) {
  Registration reg;  // empty desktop folders: nothing handles the scheme
  // Only the absence of "ok" is checked; the error text itself comes from the platform.
  std::string out = reg.run("", "app.kestrune", "no-such-handler-scheme://x");
  EXPECT_NE(out.find("open="), std::string::npos);
  EXPECT_EQ(out.find("open=ok"), std::string::npos) << out;
}

}  // namespace
