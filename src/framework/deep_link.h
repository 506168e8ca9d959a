// Deep links of the app's own URL schemes: the link the program was started
// with, links handed over by later launches (raised as an event), and the
// desktop registration of a scheme.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace fw {

// Managed state of the deep-link component.
class DeepLink {
 public:
  // Raised with a JSON array of URL texts when a command line brings a link.
  static constexpr const char* kNewUrlEvent = "deep-link://new-url";

  using Emitter = std::function<void(const std::string& event, const std::string& payload)>;

  // `identifier` names the desktop entry written by register_scheme(),
  // `product_name` is its display name.
  DeepLink(std::vector<std::string> schemes, std::string identifier, std::string product_name, Emitter emit);

  const std::vector<std::string>& schemes() const { return schemes_; }

  // The current link list; none until a command line brought a link.
  std::optional<std::vector<std::string>> get_current() const;

  // Takes the link from a command line (program path first): exactly one
  // argument after the program path that is an absolute URL of one of the
  // configured schemes. The current list becomes that one link and the
  // event is raised on the calling thread with the lock held, so listeners
  // must not call get_current(). Any other command line changes nothing.
  void handle_cli_arguments(const std::vector<std::string>& argv);

  // Makes this program the desktop's handler of `scheme` for the current
  // user: writes "<identifier>-handler.desktop" into the user's
  // applications folder and sets it as the default for
  // x-scheme-handler/<scheme>. The handler started is the AppImage named by
  // APPIMAGE when set and not empty, else this executable. An error text on
  // failure. Touches the disk: keep it off the main thread.
  std::optional<std::string> register_scheme(const std::string& scheme) const;

  // The link `argv` carries under the rule of handle_cli_arguments(), as
  // the URL parser writes it (scheme lower-cased, blanks, tabs and line
  // breaks dropped; invalid UTF-8 read as U+FFFD and percent-encoded).
  static std::optional<std::string> link_from_arguments(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& schemes);

  // The Exec value of the handler's desktop entry: the program quoted as one
  // argument, then %u. None for a path the launcher cannot take as one
  // argument safely (not UTF-8, or holding '%').
  static std::optional<std::string> exec_value(const std::string& program);

 private:
  std::vector<std::string> schemes_;
  std::string identifier_;
  std::string product_name_;
  Emitter emit_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

// The component; settings {"desktop": {"schemes": [...]}}. It takes the
// launch link from `argv` (the process's own command line when not given).
class DeepLinkPlugin : public Plugin {
 public:
  explicit DeepLinkPlugin(std::optional<std::vector<std::string>> argv = std::nullopt) : argv_(std::move(argv)) {}
  std::string name() const override { return "deep-link"; }
  std::optional<std::string> initialize(AppHandle& app, const Json& settings) override;

 private:
  std::optional<std::vector<std::string>> argv_;
};

}  // namespace fw
