#include "notify/notify.h"

namespace kestrune::notify {

fw::Outcome show_notification(const fw::AppHandle&, const Request&) {
  return fw::Outcome::fail("Notifications are not available in this version yet.");
}

}  // namespace kestrune::notify
