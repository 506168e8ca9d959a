// Versions as the built-in page reads them in the real shell: the page
// orders releases as the shell's update client does, and offers a
// pre-release or a release with build metadata like any other.
#include <gtest/gtest.h>

#include "config/peers.h"
#include "support/https_server.h"
#include "support/shell_probe.h"
#include "update/update.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

// The same order as the shell's own version-order table; "none" where the
// page reads no version at all.
TEST(PageVersions, OrderedAsTheShellOrdersReleases) {
  struct Row {
    const char* a;
    const char* b;
    Json expected;  // -1, 0, 1, or null when either is no version
  };
  const Row rows[] = {
      {"0.9.0", "0.8.0", 1},
      {"0.8.0", "0.8.0", 0},
      {"0.8.1", "0.8.0", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-x-y", "1.0.0-x", 1},
      {"v0.9.0", "0.9.0", 0},
      {" 0.9.0-beta.1\n", "0.9.0-beta.1", 0},
      // Build metadata breaks a tie: without it ranks below with it.
      {"0.8.0+build.1", "0.8.0", 1},
      {"0.8.0+2", "0.8.0+10", -1},
      {"0.8.0+a", "0.8.0+a", 0},
      {"0.8.0-rc.1+z", "0.8.0", -1},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
      // The page drops one "v" only.
      {"vv0.9.0", "0.8.0", nullptr},
      {"0.9", "0.8.0", nullptr},
      {"0.9.0.1", "0.8.0", nullptr},
      {"01.0.0", "0.8.0", nullptr},
      {"1.0.0-", "0.8.0", nullptr},
      {"1.0.0+", "0.8.0", nullptr},
      {"1.0.0-a..b", "0.8.0", nullptr},
      {"1.0.0-a_b", "0.8.0", nullptr},
      {"18446744073709551616.0.0", "0.8.0", nullptr},
      {"", "0.8.0", nullptr},
  };
  Json pairs = Json::array(), expected = Json::array();
  for (const auto& r : rows) {
    pairs.push_back({r.a, r.b});
    expected.push_back(r.expected);
  }
  auto run = run_shell([&](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    auto r = p.js("main",
                  "const { parseVersion, compareVersions } = await import('/assets/version.js');"
                  "return " + pairs.dump() + ".map(([a, b]) => {"
                  "  const x = parseVersion(a), y = parseVersion(b);"
                  "  return x && y ? compareVersions(x, y) : null; });");
    p.report(r ? r->dump() : "no answer");
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  Json got = Json::parse(run.lines[0], nullptr, false);
  ASSERT_TRUE(got.is_array() && got.size() == expected.size()) << run.lines[0];
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(got[i], expected[i]) << rows[i].a << " vs " << rows[i].b;
}

// The shell offers the release (its endpoint names it, and it is the
// pending update): the banner offers "Restart to update", and the page for
// a too-old app offers "Update".
TEST(PageVersions, PreReleasesAndBuildsAreOffered) {
  HttpsServer server;
  const std::string manifest = "/desktop-update/linux-x86_64.json";
  auto peers = kestrune::config::builtin_peers();
  peers.update_endpoint = server.origin() + manifest;
  peers.ca_file = server.ca_file();
  kestrune::config::set_peers_for_test_program(peers);
  // No release can be downloaded: the update thread leaves the pending
  // update the probe sets alone.
  server.handle("/releases/x", HttpsServer::status(404));

  for (const std::string version : {"0.9.0-beta.1", "0.8.0+build.1"}) {
    SCOPED_TRACE(version);
    Json offer{{"version", version},
               {"platforms", {{"linux-x86_64", {{"url", server.origin() + "/releases/x"}, {"signature", "s"}}}}}};
    serve_fixed(server, manifest, 200, offer.dump());
    TempDir home;
    ShellOptions options;
    options.home = home.path();
    auto run = run_shell(
        [&](ShellProbe& p) {
          if (!p.wait_page()) return p.report("page did not load");
          auto& pending = p.app().state<kestrune::update::PendingUpdate>();
          {
            std::lock_guard lock(pending.mu);
            pending.downloaded = std::make_pair(version, home.path() + "/pending");
          }
          auto banner = p.js("main",
                             "const { mountUpdateBanner } = await import('/assets/update.js');"
                             "const slot = document.createElement('div'); document.body.append(slot);"
                             "mountUpdateBanner(slot);"
                             "for (let i = 0; i < 200 && !slot.querySelector('button'); i++)"
                             "  await new Promise((r) => setTimeout(r, 50));"
                             "return [...slot.querySelectorAll('span,button')].map((e) => e.textContent).join('|');");
          p.report("banner " + (banner ? banner->dump() : std::string("none")));
          auto outdated = p.js("main",
                               "const { outdatedView } = await import('/assets/views/outdated.js');"
                               "const view = outdatedView(); document.body.append(view);"
                               "for (let i = 0; i < 300 && !view.querySelector('button'); i++)"
                               "  await new Promise((r) => setTimeout(r, 50));"
                               "return [...view.querySelectorAll('p,button')].map((e) => e.textContent).join('|');",
                               30s);
          p.report("outdated " + (outdated ? outdated->dump() : std::string("none")));
        },
        options);
    ASSERT_TRUE(run.status.exited) << run.err;
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{
                  "banner " + Json("Kestrune " + version + " is available.|Restart to update|Not now").dump(),
                  "outdated " + Json("Kestrune 0.8.0 is no longer supported. Version 0.6.0 or later is needed to "
                                     "keep planning. Kestrune " + version + " is ready to install.|Update")
                                    .dump()}))
        << run.err;
  }
}

}  // namespace
