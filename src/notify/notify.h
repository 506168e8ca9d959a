// Desktop notifications with buttons whose answer returns to the page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/outcome.h"

namespace kestrune::notify {

struct NotificationAction {
  std::string action;
  std::string title;
};

struct Request {
  std::string title;
  std::string body;
  std::vector<NotificationAction> actions;
  std::optional<bool> open_on_click;
  std::optional<std::string> replaces;
  std::optional<bool> again;
};

fw::Outcome show_notification(const fw::AppHandle& app, const Request& request);

}  // namespace kestrune::notify
