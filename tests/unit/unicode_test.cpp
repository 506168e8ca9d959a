#include <gtest/gtest.h>

#include "framework/unicode.h"

namespace {

using namespace std::string_literals;

// One U+FFFD per maximal invalid subpart, as browsers decode UTF-8.
TEST(LossyUtf8, ReplacesOnlyInvalidSequences) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"a\0b"s, "a\0b"s},                         // NUL is valid UTF-8
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\x80\x80", r + r},                        // stray continuation bytes, one each
      {"\xE2\x82", r},                            // a cut-off sequence is one subpart
      {"\xE2\x82x", r + "x"},                     // the breaking byte starts afresh
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                        // overlong: C0 is never a lead byte
      {"\xE0\x80\x80", r + r + r},                // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF0\x80\x80", r + r + r},
      {"a\xE2\x82\xE2\x82\xAC", "a" + r + "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(fw::lossy_utf8(in), out) << testing::PrintToString(in);
}

}  // namespace
