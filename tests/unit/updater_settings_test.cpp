// The updater's settings as the built-in configuration gives them, and the
// shapes that must fail the build.
#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/peers.h"
#include "framework/updater.h"

// The settings come from the same built-in context the app creates, so a change to the built-in
// configuration shows up here.
TEST(UpdaterSettings, BuiltInSettingsCarryTheReleaseKey) {
  fw::Context ctx = kestrune::config::create_context(nullptr);
  auto parsed = fw::parse_updater_settings(ctx.config.plugins["updater"]);
  // The parse result holds either the settings or an error message; on failure the message is
  // printed, which shows why the built-in block was refused.
  ASSERT_TRUE(std::holds_alternative<fw::UpdaterSettings>(parsed)) << std::get<std::string>(parsed);
  const auto& s = std::get<fw::UpdaterSettings>(parsed);
  EXPECT_EQ(s.endpoints, std::vector<std::string>{kestrune::config::peers().update_endpoint});
  EXPECT_TRUE(s.require_signed_version);
  EXPECT_EQ(s.pubkey.size(), 152u);
  // The key id as minisign prints it (little-endian, upper-case hex).
  char id[17];
  // Each snprintf writes two hex digits and a NUL into a 3-byte window, and the next pass
  // overwrites that NUL; the bytes go from key_id[7] down to key_id[0], so key_id[7] lands in
  // id[0..1] and the final NUL in id[16].
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", s.key_id[7 - i]);
  EXPECT_STREQ(id, "B817C258AD931443");
  // Exactly the two components' keys.
  EXPECT_EQ(ctx.config.plugins.size(), 2u);
  EXPECT_EQ(ctx.config.plugins["deep-link"], (fw::Json{{"desktop", {{"schemes", {"app.kestrune"}}}}}));
}

TEST(UpdaterSettings, MalformedSettingsAreRefused) {
  // A valid key, so each case below fails for one reason only.
  const std::string key(kestrune::config::peers().update_pubkey);
  const fw::Json cases[] = {
      nullptr,
      fw::Json::object(),
      {{"endpoints", fw::Json::array()}, {"pubkey", key}},
      {{"endpoints", {1}}, {"pubkey", key}},
      {{"endpoints", {"https://x/"}}},
      {{"endpoints", {"https://x/"}}, {"pubkey", "not base64!"}},
      {{"endpoints", {"https://x/"}}, {"pubkey", "aGVsbG8="}},
      {{"endpoints", {"https://x/"}}, {"pubkey", key}, {"requireSignedVersion", "yes"}},
  };
  // Every case must come back as the error string; dump() names the case that parsed.
  for (const auto& c : cases)
    EXPECT_TRUE(std::holds_alternative<std::string>(fw::parse_updater_settings(c))) << c.dump();
}
