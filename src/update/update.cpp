#include "update/update.h"

namespace kestrune::update {

namespace {
fw::Outcome not_yet() { return fw::Outcome::fail("Updates are not available in this version yet."); }
}  // namespace

void fetch_in_background(const fw::AppHandle&) {}
void install_pending(const fw::AppHandle&) {}
// Asking for a newer release never fails: nothing on offer is null.
fw::Outcome update_version(const fw::AppHandle&) { return fw::Outcome::ok(nullptr); }
fw::Outcome ready_update(const fw::AppHandle&, PendingUpdate&) { return fw::Outcome::ok(nullptr); }
fw::Outcome install_update(const fw::AppHandle&, PendingUpdate&, const std::string&) { return not_yet(); }

}  // namespace kestrune::update
