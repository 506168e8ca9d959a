// The updater component's settings: where to ask for a newer release and the
// public key that every downloaded release must be signed with. The checks,
// downloads and installs build on these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace fw {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;                      // as configured: Base64 of a minisign public-key file
  std::array<std::uint8_t, 8> key_id{};    // from the key line
  std::array<std::uint8_t, 32> public_key{};
  bool require_signed_version = false;
};

// Reads the "updater" settings; an error text when they are not of the form
// {"endpoints": [text, ...], "pubkey": text, "requireSignedVersion": bool?}
// or the key is not a minisign Ed25519 public key.
std::variant<UpdaterSettings, std::string> parse_updater_settings(const Json& settings);

class Updater : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  // Manages the parsed UpdaterSettings; malformed settings fail the build.
  std::optional<std::string> initialize(AppHandle& app, const Json& settings) override;
};

}  // namespace fw
