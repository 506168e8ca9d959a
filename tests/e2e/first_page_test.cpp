// The moment the session watchers and the update thread wait for: the first
// page of a window, not the "about:blank" it is built on, has loaded.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/run.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A page whose load takes a while after it commits: its script keeps the
// parser for a second and a half.
constexpr const char* kPage =
    "data:text/html,<p>the first page</p><script>const t = Date.now(); while (Date.now() - t < 1500) {}</script>";

// Builds a window on "about:blank" on the main thread, takes its first-page
// future, then does `then` with it; nothing when no window was built.
std::optional<std::shared_future<void>> watched_window(const fw::AppHandle& app, const std::string& label,
                                                       std::function<void(fw::Window&)> then) {
  auto hooked = std::make_shared<std::promise<std::shared_future<void>>>();
  auto got = hooked->get_future();
  app.post([app, label, hooked, then = std::move(then)] {
    fw::WindowConfig c;
    c.label = label;
    c.url = fw::StartAddress::external("about:blank");
    auto built = fw::WindowBuilder(app, c).build();
    if (!std::holds_alternative<fw::Window>(built)) return;  // the promise breaks
    auto& window = std::get<fw::Window>(built);
    hooked->set_value(kestrune::first_page_loaded(window));
    then(window);
  });
  if (got.wait_for(10s) != std::future_status::ready) return std::nullopt;
  try {
    return got.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace

// Built on "about:blank" and navigated at once, as the setup step does with
// the main window: ready when the page's load has ended, not when it
// committed (the page is still loading then) or when the blank page ended.
TEST(FirstPage, IsReadyOnlyOnceThePageItselfHasLoaded) {
  auto result = run_shell([](ShellProbe& p) {
    if (!p.wait_page()) return p.report("page did not load");
    fw::AppHandle app = p.app();
    auto loaded = watched_window(app, "other", [](fw::Window& w) { w.navigate(kPage); });
    if (!loaded) return p.report("no window");
    if (loaded->wait_for(20s) != std::future_status::ready) return p.report("never ready");

    // What the view shows once it was ready.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto shown = seen->get_future();
    app.get_window("other")->with_webview([seen](WebKitWebView* view) {
      WebKitWebResource* main = webkit_web_view_get_main_resource(view);
      const char* uri = main ? webkit_web_resource_get_uri(main) : nullptr;
      seen->set_value(std::string(uri ? uri : "(none)") + (webkit_web_view_is_loading(view) ? ", loading" : ""));
    });
    if (shown.wait_for(10s) != std::future_status::ready) return p.report("view gone");
    p.report(shown.get());

    // A window that goes before its page loads breaks the promise: nobody
    // waits for it longer.
    auto gone = watched_window(app, "gone", [](fw::Window& w) { w.destroy(); });
    if (!gone) return p.report("no second window");
    p.report(gone->wait_for(10s) == std::future_status::ready ? "gone: ready" : "gone: still waiting");
  });
  ASSERT_TRUE(result.status.exited) << result.err;
  const std::vector<std::string> want = {kPage, "gone: ready"};
  EXPECT_EQ(result.lines, want) << result.err;
}
