#include "update/update.h"

namespace kestrune::update {

namespace {
Outcome not_yet() { return Outcome::fail("Updates are not available in this version yet."); }
}  // namespace

void fetch_in_background(const fw::AppHandle&) {}
void install_pending(const fw::AppHandle&) {}
Outcome update_version(const fw::AppHandle&) { return not_yet(); }
Outcome ready_update(const fw::AppHandle&, PendingUpdate&) { return not_yet(); }
Outcome install_update(const fw::AppHandle&, PendingUpdate&, const std::string&) { return not_yet(); }

}  // namespace kestrune::update
