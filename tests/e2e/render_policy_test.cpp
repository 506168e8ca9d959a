// How the real shell's web views draw on this machine: the rendering policy
// is in force from the first web view, the page is really drawn, and a
// user's own WebKit switch wins.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>

#include "framework/render_policy.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct ViewFacts {
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  int colours = 0;  // distinct pixel values over a sample of the drawn page
};

// The main web view's policy, and how many colours its drawn page shows.
std::optional<ViewFacts> facts_of_main(ShellProbe& p) {
  auto w = p.app().get_window("main");
  if (!w) return std::nullopt;
  auto done = std::make_shared<std::promise<ViewFacts>>();
  auto got = done->get_future();
  struct Job {
    std::shared_ptr<std::promise<ViewFacts>> done;
    ViewFacts facts;
  };
  w->with_webview([done](WebKitWebView* view) {
    auto* job = new Job{done, {}};
    job->facts.policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> answer(static_cast<Job*>(data));
          if (cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            cairo_surface_flush(s);
            int width = cairo_image_surface_get_width(s), height = cairo_image_surface_get_height(s);
            int stride = cairo_image_surface_get_stride(s);
            const unsigned char* px = cairo_image_surface_get_data(s);
            std::set<std::uint32_t> seen;
            for (int y = 0; px && y < height; y += 4)
              for (int x = 0; x < width; x += 4) seen.insert(*reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4));
            answer->facts.colours = static_cast<int>(seen.size());
            cairo_surface_destroy(s);
          }
          answer->done->set_value(answer->facts);
        },
        job);
  });
  if (got.wait_for(15s) != std::future_status::ready) return std::nullopt;
  return got.get();
}

std::string describe(const std::optional<ViewFacts>& f) {
  if (!f) return "no answer";
  return "policy " + std::to_string(static_cast<int>(f->policy)) + " colours " + std::to_string(f->colours);
}

ShellRun run_and_report(const ShellOptions& options) {
  return run_shell(
      [](ShellProbe& p) {
        if (!p.wait_page()) {
          p.report("page did not load");
          return;
        }
        // The page's text is laid out and drawn once it has loaded.
        p.wait_js("main", "return document.fonts.status === 'loaded';", 5s);
        p.report(describe(facts_of_main(p)));
      },
      options);
}

bool machine_lacks_render_node() { return fw::lacks_gpu_render_node(fw::MachineView::current()); }

// The policy of the main web view and the number of colours on its page,
// from the probe's line.
std::pair<int, int> parse(const std::string& line) {
  int policy = -1, colours = -1;
  std::sscanf(line.c_str(), "policy %d colours %d", &policy, &colours);
  return {policy, colours};
}

}  // namespace

TEST(RenderPolicy, ShellDrawsItsPageWithThePolicyOfThisMachine) {
  auto run = run_and_report({});
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  auto [policy, colours] = parse(run.lines[0]);
  // Without a GPU the web view never composites; with one, WebKit decides.
  if (machine_lacks_render_node())
    EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << run.lines[0];
  else
    EXPECT_NE(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << run.lines[0];
  // A drawn page, not a blank window.
  EXPECT_GT(colours, 3) << run.lines[0];
}

TEST(RenderPolicy, UsersOwnCompositingSwitchWins) {
  ShellOptions options;
  options.env["WEBKIT_FORCE_COMPOSITING_MODE"] = "1";
  auto run = run_and_report(options);
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  auto [policy, colours] = parse(run.lines[0]);
  // WebKit reads the user's switch into the view's settings; ours stays out.
  EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) << run.lines[0];
  EXPECT_GT(colours, 3) << run.lines[0];
}
