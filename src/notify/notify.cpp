#include "notify/notify.h"

namespace kestrune::notify {

Outcome show_notification(const fw::AppHandle&, const Request&) {
  return Outcome::fail("Notifications are not available in this version yet.");
}

}  // namespace kestrune::notify
