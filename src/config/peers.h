// The outside servers this copy talks to, fixed when the program is built:
// the media back end, the update endpoint and the key that signs releases.
// The shipped program has no way to change them while it runs; only the
// test-configured program, built from the same library with a main of its
// own, points them at loopback servers before the application starts.
#pragma once

#include <string>

namespace kestrune::config {

struct Peers {
  std::string media_origin;     // "https://" and a host, no path
  std::string update_endpoint;  // address template with {{target}}, {{arch}}, {{current_version}}
  std::string update_pubkey;    // Base64 of a two-line minisign public-key text
  std::string ca_file;          // extra trusted roots (PEM); empty: the system's roots only
};

// The peers in force: the built-in ones unless a test program replaced them.
const Peers& peers();

// The built-in peers, whatever is in force.
const Peers& builtin_peers();

// For the test-configured program only: replaces the peers. Call it before
// `run`, before anything reads them.
void set_peers_for_test_program(Peers p);

}  // namespace kestrune::config
