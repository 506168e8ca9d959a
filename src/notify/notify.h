// Desktop notifications with buttons whose answer returns to the page.
//
// Every notification goes over one process-wide connection to the session
// bus, served by one thread that runs the connection's own event loop. A call
// that waits for the user's choice holds no thread while it waits: it is a
// record on that loop, answered when the service's signal for its id comes.
#pragma once

#include <cstdint>
#include <functional>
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

// Receives the call's answer once: the choice as a JSON text, null, or an
// error text. Called on the notification thread.
using Done = std::function<void(fw::Outcome)>;

// Shows the notification and, when it has buttons or `open_on_click`, waits
// for the user's choice without holding the calling thread. An answer of
// "open" brings the main window forward first.
void show_notification(const fw::AppHandle& app, const Request& request, Done done);

// What a call needs of the application, apart from the request.
struct Host {
  std::string product_name;                     // the notification's application name
  std::string executable;                       // the running executable's file name (the icon)
  std::function<void()> show_main_window;       // for the answer "open"
};

// `show_notification` with the application's part given directly.
void show(Host host, const Request& request, Done done);

namespace testing {
// How many Notify calls and waiting calls the notification thread holds.
struct Counts {
  std::size_t in_flight = 0;
  std::size_t waiting = 0;
};
Counts counts();
}  // namespace testing

}  // namespace kestrune::notify
