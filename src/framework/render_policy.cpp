#include "framework/render_policy.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace fw {

namespace {

std::string under(const MachineView& m, const char* path) {
  std::string root = m.root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + path;
}

bool is_set(const MachineView& m, const char* name) { return m.env && m.env(name).has_value(); }

bool non_empty(const MachineView& m, const char* name) {
  if (!m.env) return false;
  auto v = m.env(name);
  return v && !v->empty();
}

}  // namespace

MachineView MachineView::current() {
  return {"/", [](std::string_view name) -> std::optional<std::string> {
            const char* v = std::getenv(std::string(name).c_str());
            if (!v) return std::nullopt;
            return std::string(v);
          }};
}

bool user_chose_compositing(const MachineView& m) {
  return is_set(m, kDisableCompositingVar) || is_set(m, "WEBKIT_FORCE_COMPOSITING_MODE");
}

bool user_chose_dmabuf_renderer(const MachineView& m) {
  return is_set(m, kDisableDmabufRendererVar) || is_set(m, "WEBKIT_FORCE_DMABUF_RENDERER") ||
         is_set(m, "WEBKIT_DMABUF_RENDERER_FORCE_SHM") || is_set(m, "WEBKIT_DMABUF_RENDERER_DISABLE_GBM");
}

bool lacks_gpu_render_node(const MachineView& m) {
  std::string dri = under(m, "/dev/dri");
  DIR* dir = opendir(dri.c_str());
  if (!dir) return true;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return !found;
}

bool x11_session(const MachineView& m) {
  // The toolkit takes the first usable backend named in GDK_BACKEND ("*"
  // stands for its own order); its own order tries Wayland before X11.
  if (m.env) {
    if (auto backends = m.env("GDK_BACKEND"); backends && !backends->empty()) {
      std::string_view list = *backends;
      std::string_view first = list.substr(0, list.find(','));
      if (first == "x11") return non_empty(m, "DISPLAY");
      if (first != "*") return false;
    }
  }
  if (non_empty(m, "WAYLAND_DISPLAY")) return false;
  return non_empty(m, "DISPLAY");
}

bool nvidia_proprietary_driver(const MachineView& m) {
  // Only the proprietary kernel module makes this file; the free driver
  // (nouveau) does not.
  struct stat st{};
  return stat(under(m, "/proc/driver/nvidia/version").c_str(), &st) == 0;
}

RenderPolicy decide_render_policy(const MachineView& m) {
  RenderPolicy p;
  // Without a GPU, accelerated compositing runs on a software GL stack: the
  // web process alone grows from about 110 to 230 MiB and the first content
  // comes later, for no gain in what the user sees. Drawing without it is
  // lighter and sooner there. Remove when WebKit itself stops compositing
  // through software GL on machines without a render node.
  if (!user_chose_compositing(m) && lacks_gpu_render_node(m)) p.compositing_off = true;
  // Without compositing the DMA-BUF renderer has nothing to carry, but while
  // it is on, WebKit still brings up the software GL stack in this process
  // when it starts the first web process (about half a second, and its
  // memory for good). The page is drawn the same either way.
  if (p.compositing_off && !user_chose_dmabuf_renderer(m)) p.dmabuf_renderer_off = true;
  // NVIDIA's proprietary driver under X11 shows a blank white window with
  // WebKit's DMA-BUF renderer; the older path draws correctly. Remove once
  // the WebKit and driver versions in use render there (check a current
  // WebKitGTK on that driver under X11 before removing).
  if (!user_chose_dmabuf_renderer(m) && x11_session(m) && nvidia_proprietary_driver(m)) p.dmabuf_renderer_off = true;
  return p;
}

namespace {
// Written before any other thread starts, read afterwards.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

// Never replaces a value: the user's own setting stays.
void set_unless_given(const char* name) {
  if (getenv(name)) return;
  setenv(name, "1", 1);
  own_variables().emplace_back(name);
}
}  // namespace

std::vector<std::string> child_environment() {
  const auto& own = own_variables();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(own.begin(), own.end(), name) == own.end()) env.emplace_back(entry);
  }
  return env;
}

void apply_render_environment(const RenderPolicy& policy) {
  if (policy.dmabuf_renderer_off) set_unless_given(kDisableDmabufRendererVar);
  // The web views' own setting alone still has WebKit bring up a GL display
  // in this process when it makes its web context (the software GL stack:
  // most of a second at start-up, and its memory for good); the switch in
  // the environment tells it before it does.
  if (policy.compositing_off) set_unless_given(kDisableCompositingVar);
}

}  // namespace fw
