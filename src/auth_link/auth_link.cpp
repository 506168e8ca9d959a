#include "auth_link/auth_link.h"

#include "framework/content.h"
#include "tray/tray.h"

namespace kestrune::auth_link {

std::string app_origin() { return std::string(fw::kAppOriginUrl); }

// Sign-in links are accepted once their translation is in place; until then
// no link is acceptable and the main window opens on its start page.
std::optional<std::string> target(const std::vector<std::string>&) { return std::nullopt; }

void open(const fw::AppHandle& app, const std::vector<std::string>& urls) {
  auto main = app.get_window("main");
  if (!main) return;
  auto to = target(urls);
  if (!to) return;
  main->navigate(*to);
  tray::show_main_window(app);
}

}  // namespace kestrune::auth_link
