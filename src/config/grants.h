// Which of the framework's own commands each window group may call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace kestrune::config {

// A compiled glob pattern: `*` any run of characters (also none), `?` one
// character, every other character itself; case-sensitive.
class Glob {
 public:
  explicit Glob(std::string pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

struct CommandGrant {
  bool local = true;                        // granted to the app's own content
  std::optional<std::string> remote_url;    // a URL pattern for remote pages (none here)
  std::vector<Glob> windows;                // window-label patterns
  std::vector<Glob> webviews;               // web-view-label patterns
  std::optional<std::uint64_t> scope;
};

class CommandGrants : public fw::CommandAuthority {
 public:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool app_commands = false;

  bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
              const fw::CallOrigin& origin) const override;
  bool checks_app_commands() const override { return app_commands; }
};

// The table built into the program: 98 keys for the groups "main" and "widget-*".
std::shared_ptr<const CommandGrants> make_command_grants();

}  // namespace kestrune::config
