// Microphone, camera and location go to the app's own pages only; every
// other request is left to the web engine, which refuses what nobody allowed.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "permissions/permissions.h"
#include "support/http_server.h"
#include "support/shell_probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Asks for the microphone, the camera, then both, and reports each answer in order, joined with ",
// ". A grant reports its track count and stops every track, which frees the device before the next
// request. A refusal reports the error's name. On the app's own page with mock devices this gives
// "granted 1, granted 1, granted 2", because audio plus video yields two tracks.
const char* kAsk = R"JS(
  const ask = async (c) => {
    try { const s = await navigator.mediaDevices.getUserMedia(c); const n = s.getTracks().length;
          s.getTracks().forEach(t => t.stop()); return 'granted ' + n; }
    catch (e) { return 'refused ' + e.name; }
  };
  return [await ask({audio: true}), await ask({video: true}), await ask({audio: true, video: true})].join(', ');
)JS";

// Turns on WebKit's mock capture devices in the main window's web view, so getUserMedia can
// succeed on a machine with no microphone or camera.
void use_mock_devices(ShellProbe& p) {
  p.app().get_window("main")->with_webview([](WebKitWebView* view) {
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
  });
}

}  // namespace

// Runs the same script twice in the main window: first on the built-in page, then on a loopback
// HTTP page that the same window navigates to.
TEST(Permissions, OwnOriginGetsCaptureDevicesAndOthersAreRefused) {
  LoopbackPage remote("<!doctype html><title>elsewhere</title><p>elsewhere</p>");
  std::string remote_url = remote.url();
  auto run = run_shell([&](ShellProbe& p) {
    if (!p.wait_page()) return p.report("no page");
    use_mock_devices(p);
    // If the script gives no answer within 20 s, "none" is reported and the expectation below
    // fails.
    p.report("own: " + p.js("main", kAsk, 20s).value_or("none").get<std::string>());
    p.app().get_window("main")->navigate(remote_url);
    if (!p.wait_js("main", "return location.port !== '' && document.readyState === 'complete';"))
      return p.report("no remote page");
    p.report("remote: " + p.js("main", kAsk, 20s).value_or("none").get<std::string>());
  });
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_TRUE(run.has("own: granted 1, granted 1, granted 2")) << ::testing::PrintToString(run.lines) << run.err;
  EXPECT_TRUE(run.has("remote: refused NotAllowedError, refused NotAllowedError, refused NotAllowedError"))
      << ::testing::PrintToString(run.lines);
}

// An origin is scheme, host and port. Path, query and fragment are ignored, and a differing port,
// host or scheme, another custom scheme, about:blank or unparsable text all count as foreign.
TEST(Permissions, OwnOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* address;
    bool own;
  } cases[] = {
      {"app://localhost/", true},
      {"app://localhost/inbox?compose=1#x", true},
      {"app://localhost:8080/", false},
      {"app://otherhost/", false},
      {"http://localhost/", false},
      {"lessonmedia://localhost/lesson-audio/a.mp3", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrune::permissions::is_own_origin(c.address), c.own) << c.address;
  // A null address is never the app's own.
  EXPECT_FALSE(kestrune::permissions::is_own_origin(nullptr));
}

// On the own origin only the three capture and location kinds get Allow. Every other kind, and any
// kind on a foreign or null address, gets Default, so no request is refused by this code.
TEST(Permissions, OnlyMicrophoneCameraAndLocationAreAllowedAndNothingIsRefused) {
  using K = fw::PermissionKind;
  using A = fw::PermissionAnswer;
  struct Case {
    K kind;
    A own;
  } cases[] = {{K::Microphone, A::Allow},     {K::Camera, A::Allow},      {K::Geolocation, A::Allow},
               {K::Notifications, A::Default}, {K::DisplayCapture, A::Default}, {K::PointerLock, A::Default},
               {K::Other, A::Default}};
  for (const auto& c : cases) {
    EXPECT_EQ(kestrune::permissions::answer_for("app://localhost/courses", c.kind), c.own);
    EXPECT_EQ(kestrune::permissions::answer_for("http://127.0.0.1:8080/", c.kind), A::Default);
    EXPECT_EQ(kestrune::permissions::answer_for(nullptr, c.kind), A::Default);
  }
}
