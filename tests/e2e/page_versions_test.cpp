// Versions as the built-in page reads them in the real shell: trimmed, one
// leading "v" dropped, then three decimal numbers compared number by number.
// A pre-release or a release with build metadata is no version to the page,
// so it offers none of them, even when the shell does.
#include <gtest/gtest.h>

#include "config/peers.h"
#include "support/https_server.h"
#include "support/shell_probe.h"
#include "support/version_order.h"
#include "update/update.h"

using namespace testsupport;
using namespace std::chrono_literals;
using fw::Json;

namespace {

// The shared version-order table, through the page's own reader; "none"
// where the page reads no version at all.
TEST(PageVersions, ThreeNumbersComparedNumberByNumber) {
  Json pairs = Json::array(), expected = Json::array();
  for (const auto& r : kVersionOrder) {
    pairs.push_back({r.a, r.b});
    expected.push_back(r.page ? Json(*r.page) : Json());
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
    EXPECT_EQ(got[i], expected[i]) << kVersionOrder[i].a << " vs " << kVersionOrder[i].b;
}

// Resolves with the shell's answer to the next call of `command` once the
// page has acted on it: the bridge reads the answer's text, and what the page
// does with the answer runs in microtasks, before the next task.
const std::string kAnswered = R"JS(
  const answered = (command) => new Promise((done) => {
    const fetch0 = window.fetch;
    window.fetch = async (url, init) => {
      const response = await fetch0(url, init);
      if (String(url).endsWith('/' + command)) {
        window.fetch = fetch0;
        const text = response.text.bind(response);
        response.text = () => {
          const read = text();
          read.then((t) => setTimeout(done, 0, JSON.parse(t)));
          return read;
        };
      }
      return response;
    };
  });
)JS";

// The shell offers the release (its endpoint names it, and it is the
// pending update). The banner offers "Restart to update" and the page for
// a too-old app offers "Update" only for a plain release.
TEST(PageVersions, OnlyPlainReleasesAreOffered) {
  HttpsServer server;
  const std::string manifest = "/desktop-update/linux-x86_64.json";
  auto peers = kestrune::config::builtin_peers();
  peers.update_endpoint = server.origin() + manifest;
  peers.ca_file = server.ca_file();
  kestrune::config::set_peers_for_test_program(peers);
  // No release can be downloaded: the update thread leaves the pending
  // update the probe sets alone.
  server.handle("/releases/x", HttpsServer::status(404));

  const std::string unsupported =
      "Kestrune 0.8.0 is no longer supported. Version 0.6.0 or later is needed to keep planning.";
  struct Row {
    std::string version;
    std::string banner;    // the banner's texts, empty for none
    std::string outdated;  // the texts of the page for a too-old app
  };
  const Row rows[] = {
      {"0.9.0", "Kestrune 0.9.0 is available.|Restart to update|Not now",
       unsupported + " Kestrune 0.9.0 is ready to install.|Update"},
      {"0.9.0-beta.1", "", unsupported},
      {"0.8.0+build.1", "", unsupported},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    Json offer{{"version", row.version},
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
            pending.downloaded = std::make_pair(row.version, home.path() + "/pending");
          }
          auto banner = p.js("main", kAnswered +
                                         "const { mountUpdateBanner } = await import('/assets/update.js');"
                                         "const slot = document.createElement('div'); document.body.append(slot);"
                                         "const answer = answered('ready_update');"
                                         "mountUpdateBanner(slot);"
                                         "return [await answer, [...slot.querySelectorAll('span,button')]"
                                         "  .map((e) => e.textContent).join('|')];");
          p.report("banner " + (banner ? banner->dump() : std::string("none")));
          auto outdated = p.js("main", kAnswered +
                                           "const { outdatedView } = await import('/assets/views/outdated.js');"
                                           "const answer = answered('update_version');"
                                           "const view = outdatedView(); document.body.append(view);"
                                           "return [await answer, [...view.querySelectorAll('p,button')]"
                                           "  .map((e) => e.textContent).join('|')];",
                               30s);
          p.report("outdated " + (outdated ? outdated->dump() : std::string("none")));
        },
        options);
    ASSERT_TRUE(run.status.exited) << run.err;
    // The shell offers the version each time; the page decides what it shows.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"banner " + Json{row.version, row.banner}.dump(),
                                                   "outdated " + Json{row.version, row.outdated}.dump()}))
        << run.err;
  }
}

}  // namespace
