// The test-configured program: the shell built from the same library, with
// its outside servers and trusted roots taken from the environment so that
// tests can point it at loopback servers with a CA and keys made at test
// time. Each variable left unset keeps the built-in value.
//   KESTRUNE_TEST_MEDIA_ORIGIN, KESTRUNE_TEST_UPDATE_ENDPOINT,
//   KESTRUNE_TEST_UPDATE_PUBKEY, KESTRUNE_TEST_CA_FILE
#include <cstdlib>

#include "config/peers.h"
#include "lib/run.h"

int main() {
  kestrune::config::Peers p = kestrune::config::builtin_peers();
  auto take = [](const char* name, std::string& into) {
    if (const char* v = std::getenv(name)) into = v;
  };
  take("KESTRUNE_TEST_MEDIA_ORIGIN", p.media_origin);
  take("KESTRUNE_TEST_UPDATE_ENDPOINT", p.update_endpoint);
  take("KESTRUNE_TEST_UPDATE_PUBKEY", p.update_pubkey);
  take("KESTRUNE_TEST_CA_FILE", p.ca_file);
  kestrune::config::set_peers_for_test_program(std::move(p));
  kestrune::run();
}
