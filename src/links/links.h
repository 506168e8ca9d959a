// Which links the page may hand to the desktop's handlers.
#pragma once

#include <string>

#include "framework/app.h"
#include "framework/outcome.h"

namespace kestrune::links {

fw::Outcome open_link(const fw::AppHandle& app, const std::string& url);
fw::Outcome open_other_app(const fw::AppHandle& app, const std::string& url);

}  // namespace kestrune::links
