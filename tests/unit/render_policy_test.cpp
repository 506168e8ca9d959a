// How web views draw, decided from fake machines: a folder tree standing for
// /dev and /proc, and a table of environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "framework/render_policy.h"

namespace fs = std::filesystem;

namespace {

// One row of the table: the files to create under a fresh fake root, the environment the lookup
// answers from, and the policy decide_render_policy must return for that machine.
struct Machine {
  const char* name;
  std::vector<const char*> files;  // made under the fake root
  std::map<std::string, std::string> env;
  fw::RenderPolicy expected;
};

const std::map<std::string, std::string> kX11{{"DISPLAY", ":0"}};
// The Wayland table also carries DISPLAY, so every Wayland row is a session where X11 is reachable
// too.
const std::map<std::string, std::string> kWayland{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}};

// Takes the table by value, so the shared constants stay untouched; with(kX11, "GDK_BACKEND",
// "x11") yields a copy holding DISPLAY and GDK_BACKEND.
std::map<std::string, std::string> with(std::map<std::string, std::string> env, const std::string& name,
                                        const std::string& value) {
  env[name] = value;
  return env;
}

// These paths are relative on purpose: machine() joins them with root / f, and std::filesystem
// would drop the root if the right-hand path began with a slash.
constexpr const char* kRender = "dev/dri/renderD128";
constexpr const char* kCard = "dev/dri/card0";
constexpr const char* kNvidia = "proc/driver/nvidia/version";

// The fields are positional: the first turns compositing off and the second the DMA-BUF renderer,
// matching the switch table in the environment test below.
const fw::RenderPolicy kDefaults{};
const fw::RenderPolicy kNoCompositing{true, false};
const fw::RenderPolicy kNoDmabuf{false, true};
const fw::RenderPolicy kBoth{true, true};

// For example, the NVIDIA driver with a render node gives kNoDmabuf on X11 but kDefaults on
// Wayland. Rows where the user set a switch expect that switch to be left to the user.
const std::vector<Machine> kMachines = {
    {"no /dev/dri at all (virtual machine, CI)", {}, kX11, kBoth},
    {"a display card but no render node", {kCard}, kX11, kBoth},
    {"no /dev/dri, Wayland", {}, kWayland, kBoth},
    {"no render node, user keeps the DMA-BUF renderer", {}, with(kX11, "WEBKIT_DISABLE_DMABUF_RENDERER", "0"),
     kNoCompositing},
    {"GPU without NVIDIA, X11: WebKit's defaults", {kCard, kRender}, kX11, kDefaults},
    {"GPU without NVIDIA, Wayland: WebKit's defaults", {kCard, kRender}, kWayland, kDefaults},
    {"NVIDIA proprietary driver, X11", {kCard, kRender, kNvidia}, kX11, kNoDmabuf},
    {"NVIDIA proprietary driver, Wayland", {kCard, kRender, kNvidia}, kWayland, kDefaults},
    {"NVIDIA on Wayland, toolkit forced to X11", {kCard, kRender, kNvidia}, with(kWayland, "GDK_BACKEND", "x11"),
     kNoDmabuf},
    {"NVIDIA, X11 listed after Wayland", {kCard, kRender, kNvidia}, with(kWayland, "GDK_BACKEND", "wayland,x11"),
     kDefaults},
    {"NVIDIA, any backend on an X-only session", {kCard, kRender, kNvidia}, with(kX11, "GDK_BACKEND", "*"), kNoDmabuf},
    {"NVIDIA, no display at all", {kCard, kRender, kNvidia}, {}, kDefaults},
    {"NVIDIA driver loaded but no render node, X11", {kNvidia}, kX11, kBoth},
    {"user forces compositing on a machine without GPU", {}, with(kX11, "WEBKIT_FORCE_COMPOSITING_MODE", "1"),
     kDefaults},
    {"user turns compositing off themselves", {}, with(kX11, "WEBKIT_DISABLE_COMPOSITING_MODE", "1"), kDefaults},
    {"user keeps the DMA-BUF renderer on NVIDIA X11", {kCard, kRender, kNvidia},
     with(kX11, "WEBKIT_DISABLE_DMABUF_RENDERER", "0"), kDefaults},
    {"user forces the DMA-BUF renderer on NVIDIA X11", {kCard, kRender, kNvidia},
     with(kX11, "WEBKIT_FORCE_DMABUF_RENDERER", "1"), kDefaults},
    {"user asks for shared-memory buffers on NVIDIA X11", {kCard, kRender, kNvidia},
     with(kX11, "WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"), kDefaults},
    {"a compositing choice leaves the DMA-BUF decision alone", {kNvidia},
     with(kX11, "WEBKIT_FORCE_COMPOSITING_MODE", "1"), kNoDmabuf},
};

class RenderPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of this binary apart, and remove_all first clears
    // anything a crashed earlier run with the same id left behind.
    root_ = fs::temp_directory_path() / ("render-policy-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fw::MachineView machine(const Machine& m) {
    // Each call gets its own numbered subfolder, so files made for one row never show up on the
    // machine built for the next.
    fs::path root = root_ / std::to_string(next_++);
    fs::create_directories(root);
    for (const char* f : m.files) {
      fs::create_directories((root / f).parent_path());
      std::ofstream(root / f) << "x\n";
    }
    // The lookup keeps its own copy of the table, so it does not depend on the row it was built
    // from.
    auto env = m.env;
    return {root.string() + "/", [env](std::string_view name) -> std::optional<std::string> {
              auto it = env.find(std::string(name));
              // An unset variable answers nullopt, which differs from a variable set to an empty
              // string.
              if (it == env.end()) return std::nullopt;
              return it->second;
            }};
  }

  fs::path root_;
  // gtest builds a new fixture for each test, so numbering restarts at 0 under a new root_.
  int next_ = 0;
};

TEST_F(RenderPolicyTest, FakeMachines) {
  for (const auto& m : kMachines) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the streamed name tells
    // which row failed.
    fw::RenderPolicy got = fw::decide_render_policy(machine(m));
    EXPECT_EQ(got.compositing_off, m.expected.compositing_off) << m.name;
    EXPECT_EQ(got.dmabuf_renderer_off, m.expected.dmabuf_renderer_off) << m.name;
  }
}

TEST_F(RenderPolicyTest, AnEmptyDriFolderHasNoRenderNode) {
  // The dri folder exists and holds only a subfolder, with no render node file in it.
  fs::create_directories(root_ / "dev/dri/by-path");
  EXPECT_TRUE(fw::lacks_gpu_render_node({root_.string(), nullptr}));
}

// Each switch goes into the environment when the policy asks for it, and
// never replaces the user's own value. Without the compositing switch there,
// WebKit brings up a GL display for its web context even when every web view
// draws without compositing.
TEST(RenderEnvironment, SwitchesGoInButNeverReplaceTheUsersValue) {
  struct Case {
    const char* variable;
    fw::RenderPolicy without;  // a policy that leaves this switch alone
    fw::RenderPolicy with;     // one that asks for it
  };
  const Case cases[] = {
      {fw::kDisableDmabufRendererVar, {false, false}, {false, true}},
      {fw::kDisableCompositingVar, {false, true}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Both switches are cleared before each row, so a value left by the previous row or inherited
    // from the shell cannot mask the result.
    unsetenv(fw::kDisableDmabufRendererVar);
    unsetenv(fw::kDisableCompositingVar);
    fw::apply_render_environment(c.without);
    EXPECT_EQ(std::getenv(c.variable), nullptr);
    fw::apply_render_environment(c.with);
    ASSERT_NE(std::getenv(c.variable), nullptr);
    EXPECT_STREQ(std::getenv(c.variable), "1");

    // The last argument 1 overwrites the value; this "0" stands for the user's own choice, which a
    // policy that asks for the switch must then leave as it is.
    setenv(c.variable, "0", 1);
    fw::apply_render_environment(c.with);
    EXPECT_STREQ(std::getenv(c.variable), "0");
  }
  // The process environment outlives this test, so later tests in the same binary get both
  // switches unset.
  unsetenv(fw::kDisableDmabufRendererVar);
  unsetenv(fw::kDisableCompositingVar);
}

}  // namespace
