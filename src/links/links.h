// Which links the page may hand to the desktop's handlers.
#pragma once

#include <string>

#include "framework/app.h"
#include "lib/outcome.h"

namespace kestrune::links {

Outcome open_link(const fw::AppHandle& app, const std::string& url);
Outcome open_other_app(const fw::AppHandle& app, const std::string& url);

}  // namespace kestrune::links
