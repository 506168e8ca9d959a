#include "update/update.h"

namespace kestrune::update {

namespace {
Outcome not_yet() { return Outcome::fail("Updates are not available in this version yet."); }
}  // namespace

void fetch_in_background(const fw::AppHandle&) {}
void install_pending(const fw::AppHandle&) {}
// Asking for a newer release never fails: nothing on offer is null.
Outcome update_version(const fw::AppHandle&) { return Outcome::ok(nullptr); }
Outcome ready_update(const fw::AppHandle&, PendingUpdate&) { return Outcome::ok(nullptr); }
Outcome install_update(const fw::AppHandle&, PendingUpdate&, const std::string&) { return not_yet(); }

}  // namespace kestrune::update
