/*
 * Keeps the peers in force in a function-local static that starts as a copy of the built-in peers.
 * The built-in peers come from build macros, and the checks above make a build without those
 * macros fail.
 */
#include "config/peers.h"

#ifndef KESTRUNE_MEDIA_ORIGIN
#error "KESTRUNE_MEDIA_ORIGIN comes from the build"
#endif
#ifndef KESTRUNE_UPDATE_ENDPOINT
#error "KESTRUNE_UPDATE_ENDPOINT comes from the build"
#endif
#ifndef KESTRUNE_UPDATE_PUBKEY
#error "KESTRUNE_UPDATE_PUBKEY comes from the build"
#endif

namespace kestrune::config {
namespace {

Peers& in_force() {
  static Peers p = builtin_peers();
  return p;
}

}  // namespace

const Peers& builtin_peers() {
  static const Peers p{KESTRUNE_MEDIA_ORIGIN, KESTRUNE_UPDATE_ENDPOINT, KESTRUNE_UPDATE_PUBKEY, ""};
  return p;
}

const Peers& peers() { return in_force(); }

// Assigns into the same object `peers()` refers to, so earlier references see the new values.
void set_peers_for_test_program(Peers p) { in_force() = std::move(p); }

}  // namespace kestrune::config
