// The shipped program talks to the built-in media back end only: its origin
// is compiled in, and nothing in the program reads a variable to change it.
#include <gtest/gtest.h>

#include "config/peers.h"
#include "support/subprocess.h"

namespace {

TEST(MediaPeers, ShippedBuildCarriesTheDefaultOrigin) {
  const std::string origin = kestrune::config::builtin_peers().media_origin;
  EXPECT_EQ(origin.size(), 40u);
  EXPECT_EQ(origin.rfind("https://", 0), 0u);
  EXPECT_NE(origin.back(), '/');
  EXPECT_TRUE(kestrune::config::builtin_peers().ca_file.empty()) << "the system's roots only";

  const std::string program = testsupport::read_file(KESTRUNE_EXE);
  ASSERT_FALSE(program.empty());
  EXPECT_NE(program.find(origin), std::string::npos);
  EXPECT_EQ(program.find("KESTRUNE_TEST_"), std::string::npos) << "no way to point the shipped program elsewhere";
  const std::string test_program = testsupport::read_file(KESTRUNE_TESTCFG_EXE);
  EXPECT_NE(test_program.find("KESTRUNE_TEST_MEDIA_ORIGIN"), std::string::npos);
}

}  // namespace
