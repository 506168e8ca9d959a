// How web views draw on this machine: a few facts read once at start-up,
// before the toolkit and WebKit start, decide two departures from WebKit's
// own defaults. Everything else is left to WebKit.
//
// The facts are read through a root folder and an environment lookup, so
// that fake machines (a folder tree and a table of variables) stand in for
// the real one in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// The machine as the policy sees it.
struct MachineView {
  std::string root = "/";  // prefix for /dev and /proc
  std::function<std::optional<std::string>(std::string_view name)> env;

  // The running machine: "/" and the process's environment.
  static MachineView current();
};

// What the policy decided; all false keeps WebKit's defaults.
struct RenderPolicy {
  // Web views are made with the hardware-acceleration policy "never", and
  // WebKit's compositing switch is set in the environment.
  bool compositing_off = false;
  // The DMA-BUF renderer is switched off through WebKit's environment
  // (also whenever compositing is off: it would carry nothing).
  bool dmabuf_renderer_off = false;

  bool operator==(const RenderPolicy&) const = default;
};

// The user has set one of WebKit's own switches for accelerated compositing;
// theirs wins over anything we would choose.
bool user_chose_compositing(const MachineView& m);
// The same for the DMA-BUF renderer.
bool user_chose_dmabuf_renderer(const MachineView& m);

// No GPU render node (/dev/dri/renderD*): WebKit would composite through a
// software GL stack.
bool lacks_gpu_render_node(const MachineView& m);
// The session's windows go through an X server (GDK_BACKEND, then the
// Wayland and X display variables decide, as the toolkit will).
bool x11_session(const MachineView& m);
// NVIDIA's proprietary kernel driver is loaded.
bool nvidia_proprietary_driver(const MachineView& m);

// The whole decision, reading only what it needs.
RenderPolicy decide_render_policy(const MachineView& m);

// Puts the environment part of `policy` in place. Call before the toolkit,
// the web context or any other thread starts: WebKit reads its switches
// once, and setting the environment is not safe beside other threads.
void apply_render_environment(const RenderPolicy& policy);

// The environment for every program this one starts (a browser for a link,
// the restarted copy after an update), as "NAME=value" entries: the user's
// own, without the variables `apply_render_environment` put in place. Those
// are meant for this program's web views alone; a restarted copy would take
// them for the user's choice and pass them on in turn.
std::vector<std::string> child_environment();

// The environment variable that turns WebKit's DMA-BUF renderer off.
inline constexpr const char* kDisableDmabufRendererVar = "WEBKIT_DISABLE_DMABUF_RENDERER";
// The environment variable that turns WebKit's accelerated compositing off.
inline constexpr const char* kDisableCompositingVar = "WEBKIT_DISABLE_COMPOSITING_MODE";

}  // namespace fw
