// Lesson media addresses, endings and types, origin headers and the answers
// built from bytes held.
#include <gtest/gtest.h>

#include "lesson_media/lesson_media.h"

namespace {

namespace lm = kestrune::lesson_media;

// One row of the address table: a null folder means lesson_file must refuse the path; otherwise
// folder, rest and token are the parts it must return.
struct ParseCase {
  const char* path;
  const char* folder;  // nullptr: refused
  const char* rest;
  const char* token;
};

// Accepted paths may start with or without one slash and use encoded or plain separators, and the
// rest comes back decoded exactly once. Refused: a doubled slash, a missing or empty segment, a
// folder in the wrong case or not known, dot segments whether plain or hidden under one more
// encoding, spaces of any script, NUL, '#', backslash, broken UTF-8, broken escapes, and an
// absent, empty, repeated or spaced token.
TEST(LessonMediaRequest, ParsesAddresses) {
  // The "%252e%252ex" row is kept because its decoded segment "%2e%2ex" holds more than dots,
  // while "%252e%252e" alone becomes a dot segment to the back end and is refused.
  const ParseCase cases[] = {
      {"/lesson-audio%2Fa%2Fb.mp3%3Ftoken%3Dabc", "lesson-audio", "a/b.mp3", "abc"},
      {"lesson-audio%2Fa%2Fb.mp3%3Ftoken%3Dabc", "lesson-audio", "a/b.mp3", "abc"},
      {"/lesson-images%2Fx%2FPIC.JPG%3Ftoken%3Dt", "lesson-images", "x/PIC.JPG", "t"},
      {"/lesson-images/x/y.png?token=A.b_c-9", "lesson-images", "x/y.png", "A.b_c-9"},
      {"/lesson-audio%2Fa+b%26c%3Dd%3Ae.mp3%3Ftoken%3Dt", "lesson-audio", "a+b&c=d:e.mp3", "t"},
      {"/lesson-audio%2F%C3%A9t%C3%A9.mp3%3Ftoken%3Dt", "lesson-audio", "\xC3\xA9t\xC3\xA9.mp3", "t"},
      {"/lesson-audio%2Fa%25b.mp3%3Ftoken%3Dt", "lesson-audio", "a%b.mp3", "t"},
      {"/lesson-audio%2Fa%2+6.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"//lesson-audio%2Fa.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2F%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%2F%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%2F%2Fb%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/Lesson-Audio%2Fa.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-video%2Fa.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%2F%2E%2E%2Fb%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2F.%2Fb%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      // Encoded twice: after one decoding these are dot segments to the back
      // end's address parse.
      {"/lesson-audio%2Fa%2F%252e%252e%2Fb%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2F%252E%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2F.%252e%2Fx%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2F%252e.%2Fx%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2F%252e%252ex%2Fy.mp3%3Ftoken%3Dt", "lesson-audio", "%2e%2ex/y.mp3", "t"},
      {"/lesson-audio%2Fa%20b.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%00b.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%23b.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%5Cb.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%C2%85b.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%E3%80%80b.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%C3.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%E9.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%+A.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%G0.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa%-1.mp3%3Ftoken%3Dt", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa.mp3%3Ftoken%3Dt%4", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa.mp3%3Ftoken%3D", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa.mp3%3Ftoken%3Da%2Bb", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa.mp3%3Ftoken%3Da%20b", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa.mp3%3Ftoken%3Da%3Ftoken%3Db", nullptr, nullptr, nullptr},
      {"/lesson-audio%2Fa.mp3", nullptr, nullptr, nullptr},
      {"/", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto f = lm::lesson_file(c.path);
    // A refused row only checks that no value came back.
    if (!c.folder) {
      EXPECT_FALSE(f.has_value()) << c.path;
      continue;
    }
    // ASSERT stops this test on an unexpected refusal, so the lines below never dereference an
    // empty optional.
    ASSERT_TRUE(f.has_value()) << c.path;
    EXPECT_EQ(f->folder, c.folder) << c.path;
    EXPECT_EQ(f->rest, c.rest) << c.path;
    EXPECT_EQ(f->token, c.token) << c.path;
  }
}

// The ending is the lowercased text after the last dot of the last segment, 1 to 5 ASCII
// characters. For example, "jpeg2" is kept but "abcdef" is six and gives "bin", and the dot in
// "x.old/" is in a folder, so "bin" too.
TEST(LessonMediaRequest, EndingsAndTypes) {
  const std::pair<const char*, const char*> endings[] = {
      {"a/b.mp3", "mp3"},  {"x/PIC.JPG", "jpg"},  {"x/clip.jpeg2", "jpeg2"}, {"x/a.tar.gz", "gz"},
      {"x/.mp3", "mp3"},   {"x/file.", "bin"},    {"x/noext", "bin"},        {"x/a.abcdef", "bin"},
      {"x/a.\xC3\xA9", "bin"}, {"x.old/file", "bin"},
  };
  for (const auto& [in, out] : endings) EXPECT_EQ(lm::ending(in), out) << in;
  // Types follow the ending, with every ending not in the table, "jpeg2" included, falling back to
  // application/octet-stream. "MP4" maps to an audio type, not video.
  const std::pair<const char*, const char*> types[] = {
      {"a/b.mp3", "audio/mpeg"},       {"x/PIC.JPG", "image/jpeg"},          {"clip.MP4", "audio/mp4"},
      {"a.tar.gz", "application/octet-stream"}, {"noending", "application/octet-stream"},
      {"x.jpeg2", "application/octet-stream"},  {"x.svg", "image/svg+xml"}, {"a.opus", "audio/ogg"},
      {"a.webp", "image/webp"},        {"a.wav", "audio/wav"},
  };
  for (const auto& [in, out] : types) EXPECT_EQ(lm::content_type(in), out) << in;
}

// Only three exact origin strings earn the headers. A trailing slash, a change of case or a port
// refuses, and each status code is checked the same way.
TEST(LessonMediaRequest, OriginHeadersOnlyForTheAppsOwnPages) {
  const std::pair<const char*, bool> origins[] = {
      {"app://localhost", true},
      {"http://webframework.localhost", true},
      {"https://webframework.localhost", true},
      {"app://localhost/", false},
      {"APP://LOCALHOST", false},
      {"app://localhost:1", false},
      {"https://example.com", false},
  };
  for (int code : {200, 404, 405, 413, 502}) {
    for (const auto& [origin, allowed] : origins) {
      std::string o = origin;
      // The origin goes in by pointer, and null stands for a request with no Origin header.
      auto a = lm::with_app_origin(lm::status_only(code), &o);
      if (allowed) {
        ASSERT_NE(a.header("access-control-allow-origin"), nullptr) << origin;
        EXPECT_EQ(*a.header("access-control-allow-origin"), o);
        EXPECT_EQ(*a.header("vary"), "Origin");
      } else {
        EXPECT_EQ(a.header("access-control-allow-origin"), nullptr) << origin;
        EXPECT_EQ(a.header("vary"), nullptr);
      }
    }
  }
  // With no origin, the one header that status_only puts in is all that remains.
  auto none = lm::with_app_origin(lm::status_only(200), nullptr);
  EXPECT_EQ(none.headers.size(), 1u);
  std::string o = "app://localhost";
  // Headers already present are matched regardless of case and replaced, not added to. The count
  // stays 2 and Vary becomes "Origin", not "Accept, Origin".
  fw::HttpAnswer with_old{200, {{"Vary", "Accept"}, {"access-control-allow-origin", "*"}}, {}};
  auto replaced = lm::with_app_origin(with_old, &o);
  EXPECT_EQ(replaced.headers.size(), 2u);
  EXPECT_EQ(*replaced.header("vary"), "Origin");
}

// A range row: a null range sends no Range header, and a null content_range means the answer must
// not carry one.
struct RangeCase {
  const char* range;  // nullptr: no range
  int status;
  const char* content_range;  // nullptr: none
  const char* body;
};

TEST(LessonMediaRequest, RangesOnTenBytes) {
  const RangeCase cases[] = {
      {nullptr, 200, nullptr, "0123456789"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=3-999999", 206, "bytes 3-9/10", "3456789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=10-12", 416, "bytes */10", ""},
      {"bytes=20-5", 416, "bytes */10", ""},
      {"bytes=5-2", 200, nullptr, "0123456789"},
      {"bytes=0-1,4-5", 200, nullptr, "0123456789"},
      {"Bytes=0-1", 200, nullptr, "0123456789"},
      {"bytes =0-1", 200, nullptr, "0123456789"},
      {"bytes=", 200, nullptr, "0123456789"},
      {"bytes=-", 200, nullptr, "0123456789"},
      {"bytes=a-b", 200, nullptr, "0123456789"},
      {"bytes=+1-2", 200, nullptr, "0123456789"},
      {"bytes= 0-1", 200, nullptr, "0123456789"},
      {"bytes=18446744073709551616-", 200, nullptr, "0123456789"},
      {"bytes=18446744073709551615-", 416, "bytes */10", ""},
      {"  bytes=0-1  ", 206, "bytes 0-1/10", "01"},
      {"\xE3\x80\x80" "bytes=0-1\t", 206, "bytes 0-1/10", "01"},
      {"bytes=007-8", 206, "bytes 7-8/10", "78"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> range;
    if (c.range) range = c.range;
    auto a = lm::answer_from_whole("0123456789", "audio/mpeg", range);
    const char* label = c.range ? c.range : "(none)";
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(a.body, c.body) << label;
    EXPECT_EQ(*a.header("accept-ranges"), "bytes");
    if (c.content_range) {
      ASSERT_NE(a.header("content-range"), nullptr) << label;
      EXPECT_EQ(*a.header("content-range"), c.content_range) << label;
    } else {
      EXPECT_EQ(a.header("content-range"), nullptr) << label;
    }
    // A 416 has an empty body and neither content-type nor content-length.
    if (c.status == 416) {
      EXPECT_EQ(a.header("content-type"), nullptr);
      EXPECT_EQ(a.header("content-length"), nullptr);
    } else {
      EXPECT_EQ(*a.header("content-type"), "audio/mpeg");
      EXPECT_EQ(*a.header("content-length"), std::to_string(std::string(c.body).size())) << label;
    }
  }
  // An empty body makes even "bytes=0-0" a plain 200 with length 0 rather than 416.
  auto empty = lm::answer_from_whole("", "audio/mpeg", std::string("bytes=0-0"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(*empty.header("content-length"), "0");
  // status_only gives the code, an empty body and exactly one header, accept-ranges.
  auto s = lm::status_only(404);
  EXPECT_EQ(s.status, 404);
  ASSERT_EQ(s.headers.size(), 1u);
  EXPECT_EQ(s.headers[0].first, "accept-ranges");
  EXPECT_TRUE(s.body.empty());
}

}  // namespace
