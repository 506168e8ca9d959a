/*
 * Decides whether a page may run one of the framework's commands. `Glob` matches labels and URLs
 * using `*` and `?`. `CommandGrants::allows` looks at denials first, where a denial whose origin
 * fits refuses the call outright. After that it needs an allowed grant that fits both the caller's
 * origin and its web view or window label. `make_command_grants` fills only the allowed table,
 * keyed "plugin:<family>|<name>", with local grants that each carry a single window pattern.
 * `denied` stays empty and `app_commands` stays false.
 */
#include "config/grants.h"

#include <initializer_list>

namespace kestrune::config {

Glob::Glob(std::string pattern) : pattern_(std::move(pattern)) {}

bool Glob::matches(std::string_view text) const {
  // Iterative matcher with one backtrack point for the last `*`.
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  const std::string& pat = pattern_;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      // A mismatch with no star to fall back on fails at once, for example "main" against
      // "widget-*" at the first character.
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool CommandGrants::allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
                           const fw::CallOrigin& origin) const {
  auto origin_matches = [&](const CommandGrant& g) {
    // A local grant fits only local callers. A remote grant needs a remote caller whose URL
    // matches `remote_url`, and a grant without `remote_url` never fits a remote caller.
    if (g.local) return origin.local;
    return !origin.local && g.remote_url && Glob(*g.remote_url).matches(origin.url);
  };
  auto target_matches = [&](const CommandGrant& g) {
    // Web view patterns are tried before window patterns and either one suffices. The built-in
    // grants set window patterns only.
    for (const auto& w : g.webviews)
      if (w.matches(webview_label)) return true;
    for (const auto& w : g.windows)
      if (w.matches(window_label)) return true;
    return false;
  };
  // A fitting denial refuses even when an allowed grant would fit, and only the origin is checked
  // for it, not the window.
  if (auto it = denied.find(command); it != denied.end()) {
    for (const auto& g : it->second)
      if (origin_matches(g)) return false;
  }
  auto it = allowed.find(command);
  // A command that has no allowed entry is refused.
  if (it == allowed.end()) return false;
  for (const auto& g : it->second)
    if (origin_matches(g) && target_matches(g)) return true;
  return false;
}

std::shared_ptr<const CommandGrants> make_command_grants() {
  auto grants = std::make_shared<CommandGrants>();
  // Makes one grant per pair of command name and window pattern. For example,
  // "plugin:window|close" gets a single grant whose only window pattern is "main".
  auto add = [&](const char* family, std::initializer_list<const char*> names, std::initializer_list<const char*> windows) {
    for (const char* n : names) {
      for (const char* w : windows) {
        CommandGrant g;
        g.windows.emplace_back(w);
        grants->allowed[std::string("plugin:") + family + "|" + n].push_back(std::move(g));
      }
    }
  };
  // "main" plus every label starting with "widget-".
  const auto both = {"main", "widget-*"};
  add("app",
      {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
       "version", "framework_version"},
      both);
  add("event", {"emit", "emit_to", "listen", "unlisten"}, both);
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"}, both);
  add("menu",
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
       "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
       "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
       "text"},
      both);
  add("path",
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, both);
  add("resources", {"close"}, both);
  add("tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
       "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
      both);
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, both);
  add("window",
      {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
       "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
       "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
       "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
       "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title"},
      both);
  // These go to "main" only, so the same commands called from a "widget-…" window are refused.
  add("webview", {"print"}, {"main"});
  add("window", {"close", "minimize", "set_fullscreen", "toggle_maximize"}, {"main"});
  return grants;
}

}  // namespace kestrune::config
