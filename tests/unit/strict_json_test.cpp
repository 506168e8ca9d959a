#include "framework/strict_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

namespace {

std::string nested(std::size_t depth, const char* open, const char* inner, const char* close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

// Deep nesting reads up to the limit and is refused past it, at once: the
// reader keeps no text per open value that grows with the depth.
TEST(StrictJson, NestingIsBoundedAndRefusedPastTheLimit) {
  using fw::json::kMaxDepth;
  struct Case {
    std::string name, text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxDepth, "[", "", "]"), true},
      {"arrays past the limit", nested(kMaxDepth + 1, "[", "", "]"), false},
      {"objects at the limit", nested(kMaxDepth, R"({"a":)", "1", "}"), true},
      {"objects past the limit", nested(kMaxDepth + 1, R"({"a":)", "1", "}"), false},
      {"mixed, a string of brackets inside", nested(kMaxDepth / 2, R"({"[":[)", R"("[[{{")", "]}"), true},
      {"100k arrays", nested(100000, "[", "", "]"), false},
      {"100k arrays, never closed", std::string(100000, '['), false},
      {"100k objects", nested(100000, R"({"a":)", "1", "}"), false},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    for (bool with_pointers : {false, true}) {
      fw::json::LaterWins any = [](const std::string&) { return false; };
      const fw::json::LaterWins none;
      const auto& later_wins = with_pointers ? any : none;
      if (c.ok) {
        EXPECT_NO_THROW(parse_strict(c.text, later_wins)) << c.name;
        EXPECT_NO_THROW(fw::json::parse_bounded(c.text)) << c.name;
        continue;
      }
      for (int bounded = 0; bounded < 2; ++bounded) {
        try {
          bounded ? fw::json::parse_bounded(c.text) : parse_strict(c.text, later_wins);
          ADD_FAILURE() << c.name << ": read";
        } catch (const StrictError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("the JSON text nests deeper than 512 arrays and objects at byte ", 0), 0u)
              << c.name << ": " << e.what();
        }
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
  }
  try {
    parse_strict(nested(kMaxDepth + 1, "[", "", "]"));
  } catch (const StrictError& e) {
    EXPECT_STREQ(e.what(), "the JSON text nests deeper than 512 arrays and objects at byte 512");
  }
}

// The pointer texts of the objects a caller asks about grow and shrink with
// the reader's place: a long key above many objects is not copied per object.
TEST(StrictJson, PointersForLaterWinsStayLinear) {
  // Copied once per object, as before, this would be 300 GB.
  std::string key(1024 * 1024, 'k');
  std::string text = R"({"places":{")" + key + R"(":[)";
  for (int i = 0; i < 300000; ++i) text += i ? ",{}" : "{}";
  text += "]}}";
  std::size_t asked = 0;
  auto later_wins = [&](const std::string& pointer) {
    ++asked;
    return pointer.rfind('/') != 0;
  };
  auto start = std::chrono::steady_clock::now();
  auto v = parse_strict(text, later_wins);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(asked, 300002u);  // the top level, "places" and each element
  EXPECT_EQ(v["places"][key].size(), 300000u);

  // The pointers themselves: escaped keys and array indexes.
  std::vector<std::string> seen;
  parse_strict(R"({"a/b":{"c~d":[{}, [{}]]}})", [&](const std::string& p) {
    seen.push_back(p);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/a~1b", "/a~1b/c~0d/0", "/a~1b/c~0d/1/0"}));
}

// A byte-order mark is not JSON to the strict reader, wherever it stands.
TEST(StrictJson, AByteOrderMarkIsNotJson) {
  for (const char* text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB\xBF \"a\"", " \xEF\xBB\xBF{}", "{}\xEF\xBB\xBF"})
    EXPECT_THROW(parse_strict(text), StrictError) << text;
  EXPECT_THROW(parse_strict("\xEF\xBB"), StrictError);
}

// The bridge's reader: a repeated key's later value wins, as in any JSON
// reader; only the depth is limited.
TEST(StrictJson, BoundedReaderLetsTheLaterKeyWin) {
  auto v = fw::json::parse_bounded(R"({"a":1,"a":{"b":2,"b":3}})");
  EXPECT_EQ(v, (fw::Json{{"a", {{"b", 3}}}}));
  EXPECT_THROW(fw::json::parse_bounded("[1,"), StrictError);
  EXPECT_THROW(fw::json::parse_bounded("1 2"), StrictError);
}
