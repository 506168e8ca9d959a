// Hands links to the desktop's handlers.
#pragma once

#include <optional>
#include <string>

#include "framework/app.h"

namespace fw {

// Starts the desktop's default handler for `url` and does not wait for it.
// The error text when no handler could be started.
std::optional<std::string> open_url(const std::string& url);

// The component. It adds no page script: links leave a page only through
// commands that call open_url().
class Opener : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  std::optional<std::string> initialize(AppHandle&, const Json&) override { return std::nullopt; }
};

}  // namespace fw
