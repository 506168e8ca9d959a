// The grant table of the framework's own commands: which window group may
// call which "plugin:" command, exact keys, the label patterns, and that no
// remote page is granted anything.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/grants.h"

namespace {

using kestrune::config::CommandGrants;
using kestrune::config::Glob;
using kestrune::config::make_command_grants;

// The boolean, not the address, decides whether a call counts as local:
// RemotePagesAreRefusedEveryCommand pairs false with the app's own address and still expects every
// grant refused.
const fw::CallOrigin kLocal{true, "app://localhost"};
const fw::CallOrigin kRemote{false, "http://127.0.0.1:8080"};

// One row of the table: a command key, the label used as both window and web-view label, and
// whether the call must be allowed.
struct GrantCase {
  const char* command;
  const char* window;
  bool allowed;
};

// The calling window's label is both window and web-view label, as the
// framework's bridge passes it.
const GrantCase kGrantCases[] = {
    // Granted to both groups.
    {"plugin:app|version", "main", true},
    {"plugin:app|version", "widget-focus", true},
    {"plugin:app|framework_version", "widget-habits-today", true},
    {"plugin:window|is_fullscreen", "main", true},
    {"plugin:window|is_maximized", "widget-family-day", true},
    {"plugin:window|is_maximized", "widget-focus", true},
    {"plugin:window|start_dragging", "widget-focus", true},
    {"plugin:window|internal_toggle_maximize", "widget-focus", true},
    {"plugin:event|listen", "widget-focus", true},
    {"plugin:menu|set_as_windows_menu_for_nsapp", "widget-focus", true},
    {"plugin:resources|close", "main", true},
    {"plugin:webview|internal_toggle_devtools", "widget-focus", true},

    // The main window's own controls and printing.
    {"plugin:window|minimize", "main", true},
    {"plugin:window|minimize", "widget-focus", false},
    {"plugin:window|close", "main", true},
    {"plugin:window|close", "widget-family-day", false},
    {"plugin:window|set_fullscreen", "main", true},
    {"plugin:window|set_fullscreen", "widget-focus", false},
    {"plugin:window|toggle_maximize", "main", true},
    {"plugin:window|toggle_maximize", "widget-habits-today", false},
    {"plugin:webview|print", "main", true},
    {"plugin:webview|print", "widget-focus", false},

    // Never granted: window management, the application's exit, links and
    // updates through the framework.
    {"plugin:window|set_size", "main", false},
    {"plugin:window|set_size", "widget-focus", false},
    {"plugin:window|set_position", "widget-focus", false},
    {"plugin:window|create", "main", false},
    {"plugin:window|show", "main", false},
    {"plugin:window|set_theme", "main", false},
    {"plugin:webview|create_webview_window", "main", false},
    {"plugin:app|exit", "main", false},
    {"plugin:opener|open_url", "main", false},
    {"plugin:opener|open_path", "widget-focus", false},
    {"plugin:updater|check", "main", false},
    {"plugin:updater|download_and_install", "main", false},
    {"plugin:deep-link|get_current", "main", false},
    {"plugin:deep-link|register", "widget-focus", false},

    // A family that does not exist, and keys that differ from granted ones.
    {"plugin:nosuch|x", "main", false},
    {"plugin:window|Minimize", "main", false},
    {"plugin:Window|minimize", "main", false},
    {"Plugin:window|minimize", "main", false},
    {"plugin:window|minimize ", "main", false},
    {"window|minimize", "main", false},
    {"plugin:window:minimize", "main", false},
    {"", "main", false},

    // Window groups by label.
    {"plugin:app|version", "widget-", true},
    {"plugin:app|version", "widget-x", true},
    {"plugin:app|version", "widget-*", true},
    {"plugin:app|version", "Main", false},
    {"plugin:app|version", "mainx", false},
    {"plugin:app|version", "main-2", false},
    {"plugin:app|version", "Widget-x", false},
    {"plugin:app|version", "widget", false},
    {"plugin:app|version", "xwidget-a", false},
    {"plugin:app|version", "", false},
    {"plugin:window|minimize", "widget-", false},
    {"plugin:window|minimize", "mainx", false},
};

// Every row is checked with the local origin, so only the command key and the label decide the
// verdict; the failure message names both, so a wrong row is found without counting rows.
TEST(CommandGrants, Table) {
  auto grants = make_command_grants();
  for (const auto& c : kGrantCases) {
    EXPECT_EQ(grants->allows(c.command, c.window, c.window, kLocal), c.allowed)
        << "\"" << c.command << "\" from \"" << c.window << "\"";
  }
}

// Walks every key the table grants, for both window groups. The ASSERT on a non-empty table keeps
// an empty table from passing this test with no check run.
TEST(CommandGrants, RemotePagesAreRefusedEveryCommand) {
  auto grants = make_command_grants();
  ASSERT_FALSE(grants->allowed.empty());
  for (const auto& [key, _] : grants->allowed) {
    for (const char* label : {"main", "widget-focus"}) {
      EXPECT_FALSE(grants->allows(key, label, label, kRemote)) << key << " from " << label;
      // Whatever the remote page claims as its address.
      EXPECT_FALSE(grants->allows(key, label, label, fw::CallOrigin{false, "app://localhost"})) << key;
    }
  }
}

// Pins the table's layout. There are 98 keys and no denials. Each grant is local only, with no
// remote address, web-view list or scope, and names exactly one window pattern. Each key is
// granted either to "main" and "widget-*" together or to "main" alone. The five main-only keys are
// the ones the Table rows refuse to widgets: minimize, close, set_fullscreen, toggle_maximize and
// print.
TEST(CommandGrants, Shape) {
  auto grants = make_command_grants();
  EXPECT_EQ(grants->allowed.size(), 98u);
  EXPECT_TRUE(grants->denied.empty());
  // The shell's own commands are outside the table.
  EXPECT_FALSE(grants->checks_app_commands());
  std::size_t main_only = 0;
  for (const auto& [key, list] : grants->allowed) {
    // rfind from position 0 can only find a match that starts at 0, so this is a prefix test. For
    // example, "xplugin:..." gives npos, not 0.
    EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
    EXPECT_NE(key.find('|'), std::string::npos) << key;
    std::set<std::string> groups;
    for (const auto& g : list) {
      EXPECT_TRUE(g.local) << key;
      EXPECT_FALSE(g.remote_url) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope) << key;
      ASSERT_EQ(g.windows.size(), 1u) << key;
      // insert().second is false when the pattern is already in the set, which catches one group
      // listed twice under the same key.
      EXPECT_TRUE(groups.insert(g.windows[0].pattern()).second) << key << ": group granted twice";
    }
    const std::set<std::string> both{"main", "widget-*"}, main{"main"};
    // Set comparison ignores the order in which the groups were granted, and rejects "widget-*"
    // alone or any third group.
    EXPECT_TRUE(groups == both || groups == main) << key;
    if (groups.size() == 1) ++main_only;
  }
  EXPECT_EQ(main_only, 5u);
}

// One row for the glob rules: pattern, text and whether the whole text must match.
struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// The rows show the rules. '*' matches any run of characters, including none, and '?' matches
// exactly one. The match covers the whole text and is case-sensitive. The empty pattern matches
// only empty text. A '*' in the text is an ordinary character ("widget-a-b*c"). "a*c" against
// "abcbc" needs the star to reach past the first 'c' to the final one.
const GlobCase kGlobCases[] = {
    {"main", "main", true},
    {"main", "mainx", false},
    {"main", "xmain", false},
    {"main", "mai", false},
    {"main", "Main", false},
    {"main", "", false},
    {"widget-*", "widget-", true},
    {"widget-*", "widget-focus", true},
    {"widget-*", "widget-a-b*c", true},
    {"widget-*", "widget", false},
    {"widget-*", "Widget-focus", false},
    {"widget-*", "WIDGET-FOCUS", false},
    {"widget-*", "xwidget-focus", false},
    {"*", "", true},
    {"*", "anything", true},
    {"**", "x", true},
    {"", "", true},
    {"", "a", false},
    {"a*", "a", true},
    {"*a", "bbba", true},
    {"*a", "bbab", false},
    {"a*b*c", "abc", true},
    {"a*b*c", "aXXbYYc", true},
    {"a*b*c", "acb", false},
    {"a*c", "abcbc", true},   // the first "c" is not the last
    {"a*c", "abcbd", false},
    {"a?c", "abc", true},
    {"a?c", "ac", false},
    {"a?c", "abbc", false},
};

// Each row builds its own Glob, so no state carries over from one pattern to the next.
TEST(Glob, Matches) {
  for (const auto& c : kGlobCases) {
    EXPECT_EQ(Glob(c.pattern).matches(c.text), c.matches) << "\"" << c.pattern << "\" vs \"" << c.text << "\"";
  }
}

}  // namespace
