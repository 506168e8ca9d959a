// Sign-in and invitation deep links turned into addresses of the app.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace kestrune::auth_link {

// The app's own origin, "app://localhost/".
std::string app_origin();
// The address that the last acceptable link of `urls` translates to.
std::optional<std::string> target(const std::vector<std::string>& urls);
// Navigates the main window to the translation and shows it.
void open(const fw::AppHandle& app, const std::vector<std::string>& urls);

}  // namespace kestrune::auth_link
