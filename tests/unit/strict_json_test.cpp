#include "framework/strict_json.h"

#include <gtest/gtest.h>

using fw::json::parse_strict;
using fw::json::StrictError;

TEST(StrictJson, RefusesRepeatedKeysAndTrailingText) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[1,{"c":2}]})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // the same key in two objects
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
      {"", false},
      {"/* c */ 1", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(parse_strict(c.text)) << c.text;
    } else {
      EXPECT_THROW(parse_strict(c.text), StrictError) << c.text;
    }
  }
  try {
    parse_strict(R"({"shown":[],"shown":[]})");
    FAIL();
  } catch (const StrictError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `shown`");
  }
}

TEST(StrictJson, LaterValueWinsOnlyWhereAllowed) {
  auto places = [](const std::string& p) { return p == "/places"; };
  auto v = parse_strict(R"({"places":{"x":{"a":1},"x":{"a":2}},"n":[1.0,1e2,3]})", places);
  EXPECT_EQ(v["places"]["x"]["a"], 2);
  EXPECT_EQ(v["places"].size(), 1u);
  EXPECT_TRUE(v["n"][0].is_number_float());
  EXPECT_TRUE(v["n"][1].is_number_float());
  EXPECT_TRUE(v["n"][2].is_number_integer());
  EXPECT_THROW(parse_strict(R"({"places":{"x":{"a":1,"a":2}}})", places), StrictError);
  EXPECT_THROW(parse_strict(R"({"places":{},"places":{}})", places), StrictError);
}
